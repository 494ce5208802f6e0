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

texts contains [label, v] if {
	walk(input.request.tool_params, [path, v])
	is_string(v)
	label := path_label(path)
}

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
	glob.match(p, [], tool)
}

violations contains {"field": label, "pattern": "destructive_parameter"} if {
	switch_on("enable_destructive_blocking")
	some [label, v] in texts
	some p in destructive_params
	regex.match(p, v)
}

violations contains {"field": "tool_name", "pattern": "restricted_write_tool"} if {
	switch_on("enable_write_restriction")
	some t in entries("restricted_write_tools")
	tool == t
}

violations contains {"field": "tool_name", "pattern": "restricted_financial_tool"} if {
	switch_on("enable_financial_restriction")
	some t in entries("restricted_financial_tools")
	tool == t
}
