# Parameter checks of the kind a guardrail runs on every tool call: path
# traversal, directories outside an allow list, dangerous command-line
# fragments, per-parameter blocklists and configured patterns.
package guardrails.parameter_validation

import rego.v1

default allow := true

default violation := false

violation if count(violations) > 0

allow if not violation

cfg := object.get(input, "config", {})

switch_on(key) if {
	v := cfg[key]
	v != false
}

nonblank(list) := [x | some x in list; is_string(x); regex.match(`\S`, x)]

config_list(key) := nonblank(cfg[key]) if is_array(cfg[key])

config_list(key) := [] if not is_array(cfg[key])

# Every text value of the parameters, at any depth, with its path.
text_values contains [path, value] if {
	walk(input.request.tool_params, [path, value])
	is_string(value)
}

path_part(p) := p if is_string(p)

path_part(p) := sprintf("%d", [p]) if is_number(p)

path_label(path) := "tool_params" if count(path) == 0

path_label(path) := concat(".", array.concat(["tool_params"], [path_part(p) | some p in path])) if count(path) > 0

violations contains {"field": path_label(path), "pattern": "path_traversal"} if {
	switch_on("path_traversal_blocking")
	some [path, value] in text_values
	contains(value, "../")
}

violations contains {"field": path_label(path), "pattern": "encoded_path_traversal"} if {
	switch_on("path_traversal_blocking")
	some [path, value] in text_values
	regex.match(`(?i)\.\.(%2f|%5c)`, value)
}

strong_file_token := `(^|[._-])(files?|filenames?|file_?paths?|dirs?|directory|directories|folders?)([._-]|$)`

non_file_token := `(^|[._-])(urls?|uris?|endpoints?|routes?|operations?|patches?|json_?pointers?|pointers?|requests?|search|patterns?|regex|classes?|modules?|apis?|https?)([._-]|$)`

non_file_field(label) if {
	l := lower(label)
	regex.match(non_file_token, l)
	not regex.match(strong_file_token, l)
}

normalize_dir(d) := "/" if regex.match(`^/+$`, d)

normalize_dir(d) := trim_right(d, "/") if not regex.match(`^/+$`, d)

allowed_dirs := [normalize_dir(d) | some d in config_list("allowed_directories")]

inside(value) if "/" in allowed_dirs

inside(value) if value in allowed_dirs

inside(value) if {
	some d in allowed_dirs
	startswith(value, concat("", [d, "/"]))
}

violations contains {"field": label, "pattern": "allowed_directory"} if {
	count(allowed_dirs) > 0
	some [path, value] in text_values
	startswith(value, "/")
	label := path_label(path)
	not non_file_field(label)
	not inside(value)
}

violations contains {"field": path_label(path), "pattern": "dangerous_cli_flag"} if {
	switch_on("cli_flag_blocking")
	flags := config_list("dangerous_flags")
	some [path, value] in text_values
	some flag in flags
	contains(value, flag)
}

violations contains {"field": sprintf("tool_params.%s", [name]), "pattern": "blocklist"} if {
	some name, patterns in object.get(cfg, "blocklist", {})
	value := input.request.tool_params[name]
	is_string(value)
	is_array(patterns)
	some p in nonblank(patterns)
	regex.match(p, value)
}

violations contains {"field": path_label(path), "pattern": "configured_pattern"} if {
	patterns := config_list("regex_patterns")
	some [path, value] in text_values
	some p in patterns
	regex.match(p, value)
}
