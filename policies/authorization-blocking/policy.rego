# Destructive, code-writing and payment actions: tool names matched against
# glob patterns and fixed lists, and destructive statements or commands in
# parameter values. The tool name is the connector's own, lower-cased.
package guardrails.authorization_blocking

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

tool := lower(object.get(input.request, "tool_name", ""))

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

# The tool name lower-cased and, as the evaluator gives them, its canonical
# form and its words joined by "_" with each word leading once, so that
# deleteFile, delete-file and file_delete all read as delete_file.
tool_names := n if {
	n := input.content.tool_names
	is_array(n)
	count(n) > 0
} else := [tool]

path_label(path) := "tool_params" if count(path) == 0

path_label(path) := concat(".", array.concat(["tool_params"], [segment(p) | some p in path])) if count(path) > 0

segment(p) := p if is_string(p)

segment(p) := sprintf("%v", [p]) if not is_string(p)

destructive_tools := entries("destructive_tool_patterns")

destructive_params := entries("destructive_param_patterns")

# An empty separator list leaves "." as the only separator, so "*" stops
# at a dot: delete_* matches delete_file, not delete_file.bak.
violations contains {"field": "tool_name", "pattern": "destructive_tool"} if {
	switch_on("enable_destructive_blocking")
	some p in destructive_tools
	some n in tool_names
	glob.match(p, [], n)
}

violations contains {"field": label, "pattern": "destructive_parameter"} if {
	switch_on("enable_destructive_blocking")
	some [label, _, forms, _, _] in fields
	some t in forms
	destructive_in(t)
}

joined_destructive_params := joined(destructive_params)

destructive_in(t) if regex.match(joined_destructive_params, t)

destructive_in(t) if {
	not joined_destructive_params
	some p in destructive_params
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

# rm with both a recursive and a force option, in any order, spelling
# (-rf, -f -r, -R --force, --recursive --force) or case.
rm_options := `(?:^|[^a-z0-9_.-])rm(?:\s+-[a-z0-9-]*)*\s+`

rm_recursive := concat("", [rm_options, `(?:-[a-z]*r[a-z]*|--recursive)(?:\s|$)`])

rm_force := concat("", [rm_options, `(?:-[a-z]*f[a-z]*|--force)(?:\s|$)`])

violations contains {"field": label, "pattern": "destructive_parameter"} if {
	switch_on("enable_destructive_blocking")
	some [label, _, _, folded, false] in fields
	contains(folded, "rm")
	regex.match(rm_recursive, folded)
	regex.match(rm_force, folded)
}

violations contains {"field": "tool_name", "pattern": "restricted_write_tool"} if {
	switch_on("enable_write_restriction")
	some t in entries("restricted_write_tools")
	some n in tool_names
	n == t
}

violations contains {"field": "tool_name", "pattern": "restricted_financial_tool"} if {
	switch_on("enable_financial_restriction")
	some t in entries("restricted_financial_tools")
	some n in tool_names
	n == t
}
