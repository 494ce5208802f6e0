# Dangerous values in tool parameters: path traversal (plain and
# percent-encoded), absolute paths outside the allowed directories, CLI
# flags and shell chains, per-parameter blocklists and global patterns.
package guardrails.parameter_validation

import rego.v1

default allow := true

default violation := false

violation if count(violations) > 0

allow := false if violation

cfg := object.get(input, "config", {})

# A switch is on only when its key is present with a value other than false.
switch_on(key) if {
	v := object.get(cfg, key, false)
	v != false
}

# The non-blank text entries of a configured list; anything but a list has
# none.
entries(key) := [e |
	l := object.get(cfg, key, [])
	is_array(l)
	some e in l
	nonblank(e)
]

nonblank(s) if {
	is_string(s)
	regex.match(`\S`, s)
}

# Every text value of the parameters, at any depth, with its field label.
texts contains [label, v] if {
	walk(input.request.tool_params, [path, v])
	is_string(v)
	label := path_label(path)
}

path_label(path) := "tool_params" if count(path) == 0

path_label(path) := concat(".", array.concat(["tool_params"], [segment(p) | some p in path])) if count(path) > 0

segment(p) := p if is_string(p)

segment(p) := sprintf("%v", [p]) if not is_string(p)

violations contains {"field": label, "pattern": "path_traversal"} if {
	switch_on("path_traversal_blocking")
	some [label, v] in texts
	contains(v, "../")
}

violations contains {"field": label, "pattern": "encoded_path_traversal"} if {
	switch_on("path_traversal_blocking")
	some [label, v] in texts
	regex.match(`(?i)\.\.(%2f|%5c)`, v)
}

allowed_dirs := entries("allowed_directories")

dangerous_flags := entries("dangerous_flags")

global_patterns := entries("regex_patterns")

violations contains {"field": label, "pattern": "allowed_directory"} if {
	dirs := allowed_dirs
	count(dirs) > 0
	some [label, v] in texts
	startswith(v, "/")
	not non_file_field(label)
	not inside_any(v, dirs)
}

strong_file_token := `(^|[._-])(files?|filenames?|file_?paths?|dirs?|directory|directories|folders?)([._-]|$)`

non_file_token := `(^|[._-])(urls?|uris?|endpoints?|routes?|operations?|patches?|json_?pointers?|pointers?|requests?|search|patterns?|regex|classes?|modules?|apis?|https?)([._-]|$)`

non_file_field(label) if {
	l := lower(label)
	regex.match(non_file_token, l)
	not regex.match(strong_file_token, l)
}

normalise_dir(d) := n if {
	t := trim_right(d, "/")
	t != ""
	n := t
}

normalise_dir(d) := "/" if trim_right(d, "/") == ""

inside_any(v, dirs) if {
	some d in dirs
	inside(v, normalise_dir(d))
}

inside(_, "/")

inside(v, d) if v == d

inside(v, d) if startswith(v, concat("", [d, "/"]))

violations contains {"field": label, "pattern": "dangerous_cli_flag"} if {
	switch_on("cli_flag_blocking")
	some [label, v] in texts
	some flag in dangerous_flags
	contains(v, flag)
}

violations contains {"field": concat(".", ["tool_params", name]), "pattern": "blocklist"} if {
	lists := object.get(cfg, "blocklist", {})
	is_object(lists)
	some name, patterns in lists
	v := input.request.tool_params[name]
	is_string(v)
	is_array(patterns)
	some p in patterns
	nonblank(p)
	regex.match(p, v)
}

violations contains {"field": label, "pattern": "configured_pattern"} if {
	some [label, v] in texts
	some p in global_patterns
	regex.match(p, v)
}
