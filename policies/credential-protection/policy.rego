# Credentials in calls: paths of credential files (resource URIs and
# parameter values), secrets in parameter values, and cloud metadata
# endpoints. Each finding carries the whole text that matched, so that a
# redacting guardrail can replace it.
package guardrails.credential_protection

import rego.v1

default allow := true

default violation := false

violation if count(violations) > 0

allow := false if violation

cfg := object.get(input, "config", {})

switch_on(key) if {
	v := object.get(cfg, key, false)
	v != false
}

entries(key) := [e |
	l := object.get(cfg, key, [])
	is_array(l)
	some e in l
	is_string(e)
	e != ""
]

# Every text of the call as [label, value, forms, folded, is_name]: member
# names and string values of the tool and prompt parameters and the resource
# URI, as the evaluator collects them within its scan budget; forms holds
# the text as sent and its canonical form (decoded, normalised), folded the
# canonical form in lower case. Without that list, the string values of the
# tool parameters as they stand.
fields := f if {
	f := input.content.fields
	is_array(f)
} else := [[label, v, [v], lower(v), false] |
	walk(input.request.tool_params, [path, v])
	is_string(v)
	label := path_label(path)
]

path_label(path) := "tool_params" if count(path) == 0

path_label(path) := concat(".", array.concat(["tool_params"], [segment(p) | some p in path])) if count(path) > 0

segment(p) := p if is_string(p)

segment(p) := sprintf("%v", [p]) if not is_string(p)

file_patterns := entries("credential_file_patterns")

secret_patterns := entries("secret_patterns")

metadata_endpoints := entries("blocked_metadata_endpoints")

resource_uri := u if {
	u := input.request.resource_uri
	is_string(u)
	u != ""
}

violations contains {"field": "resource_uri", "value": resource_uri, "pattern": "credential_file"} if {
	some p in file_patterns
	glob.match(p, ["/"], resource_uri)
}

# File names of credentials and host names are matched without regard to
# case, on the canonical form (which holds every spelling the text as sent
# has).
violations contains {"field": label, "value": v, "pattern": "credential_file"} if {
	some [label, v, _, folded, _] in fields
	some p in folded_file_patterns
	glob.match(p, ["/"], folded)
}

folded_file_patterns := [lower(p) | some p in file_patterns]

folded_endpoints := [lower(e) | some e in metadata_endpoints]

violations contains {"field": label, "value": v, "pattern": "secret_pattern"} if {
	some [label, v, forms, _, _] in fields
	some t in forms
	secret_in(t)
}

joined_secret_patterns := joined(all_secret_patterns)

secret_in(t) if regex.match(joined_secret_patterns, t)

secret_in(t) if {
	not joined_secret_patterns
	some p in all_secret_patterns
	regex.match(p, t)
}

# Patterns joined into one expression, so that a text is read once for all
# of them: each pattern that compiles becomes a group of its own and
# matches what it matches alone (one that does not compile matches
# nothing). Undefined when that cannot be vouched for: a \Q quote would run
# past its group, or the whole does not compile.
joined(patterns) := j if {
	valid := [p | some p in patterns; regex.is_valid(p)]
	count(valid) > 0
	not quoting(valid)
	j := concat("|", [concat("", ["(?:", p, ")"]) | some p in valid])
	regex.is_valid(j)
}

quoting(patterns) if {
	some p in patterns
	contains(p, `\Q`)
}

# Kinds of secrets that the configured list does not spell out, checked
# whenever secret detection is on: GitHub fine-grained, OAuth, user and
# refresh tokens; private keys of any label, encrypted ones included; and
# JSON web tokens presented as bearer credentials.
extra_secret_patterns := [
	`github_pat_[A-Za-z0-9_]{22,}`,
	`(?:gho|ghu|ghr)_[A-Za-z0-9_]{36,}`,
	`-----BEGIN\s+(?:[A-Z0-9]+\s+)*PRIVATE\s+KEY(?:\s+BLOCK)?-----`,
	`Proc-Type:\s*4,\s*ENCRYPTED`,
	`(?i)bearer\s+eyJ[A-Za-z0-9_-]{6,}\.eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]*`,
]

# One expression for the extra kinds, so that a text is read once for them.
all_secret_patterns := array.concat(secret_patterns, [concat("|", [concat("", ["(?:", p, ")"]) | some p in extra_secret_patterns])]) if count(secret_patterns) > 0

all_secret_patterns := [] if count(secret_patterns) == 0

violations contains {"field": "resource_uri", "value": resource_uri, "pattern": "cloud_metadata_endpoint"} if {
	switch_on("cloud_metadata_blocking")
	some e in metadata_endpoints
	contains(resource_uri, e)
}

violations contains {"field": label, "value": v, "pattern": "cloud_metadata_endpoint"} if {
	switch_on("cloud_metadata_blocking")
	some [label, v, _, folded, _] in fields
	some e in folded_endpoints
	contains(folded, e)
}
