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

texts contains [label, v] if {
	walk(input.request.tool_params, [path, v])
	is_string(v)
	label := path_label(path)
}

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

violations contains {"field": label, "value": v, "pattern": "credential_file"} if {
	some [label, v] in texts
	some p in file_patterns
	glob.match(p, ["/"], v)
}

violations contains {"field": label, "value": v, "pattern": "secret_pattern"} if {
	some [label, v] in texts
	some p in secret_patterns
	regex.match(p, v)
}

violations contains {"field": "resource_uri", "value": resource_uri, "pattern": "cloud_metadata_endpoint"} if {
	switch_on("cloud_metadata_blocking")
	some e in metadata_endpoints
	contains(resource_uri, e)
}

violations contains {"field": label, "value": v, "pattern": "cloud_metadata_endpoint"} if {
	switch_on("cloud_metadata_blocking")
	some [label, v] in texts
	some e in metadata_endpoints
	contains(v, e)
}
