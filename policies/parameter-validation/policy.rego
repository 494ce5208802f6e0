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

violations contains {"field": label, "pattern": "path_traversal"} if {
	switch_on("path_traversal_blocking")
	some [label, _, forms, _, _] in fields
	some t in forms
	contains(t, "../")
}

violations contains {"field": label, "pattern": "encoded_path_traversal"} if {
	switch_on("path_traversal_blocking")
	some [label, v, _, _, _] in fields
	regex.match(`(?i)\.\.(%2f|%5c)`, v)
}

allowed_dirs := entries("allowed_directories")

dangerous_flags := entries("dangerous_flags")

global_patterns := entries("regex_patterns")

violations contains {"field": label, "pattern": "allowed_directory"} if {
	dirs := allowed_dirs
	count(dirs) > 0
	some [label, _, forms, _, false] in fields
	some v in forms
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

# Flags and shell words are matched without regard to case, on the
# canonical form (which holds every spelling the text as sent has): member
# names for the flags, values for the flags and the shell chains below.
violations contains {"field": label, "pattern": "dangerous_cli_flag"} if {
	switch_on("cli_flag_blocking")
	some [label, _, _, folded, true] in fields
	flag_in(folded)
}

folded_flags := [lower(f) | some f in dangerous_flags]

# The flags as one expression of literal alternatives, so that a text is
# read once for all of them.
joined_flags := j if {
	count(folded_flags) > 0
	j := concat("|", [strings.replace_n(regex_meta, f) | some f in folded_flags])
	regex.is_valid(j)
}

regex_meta := {c: concat("", ["\\", c]) | some c in split(`\.+*?()|[]{}^$`, "")}

flag_in(t) if regex.match(joined_flags, t)

flag_in(t) if {
	not joined_flags
	some flag in folded_flags
	contains(t, flag)
}

# Shell chains the plain list cannot spell out: a separator, pipe, backtick,
# command substitution or line break directly followed by a destructive,
# downloading or shell command, with or without blanks (a run of backticks,
# as in a fenced code block, is no command substitution); and host
# namespaces for containers in every spelling.
shell_chain := concat("", [`(?:;|&&|\|\|?|\$\(|[\r\n]|(?:^|[^`, "`", `])`, "`", `)\s*(?:sudo\s+|exec\s+|env\s+)?(?:/usr)?(?:/s?bin/)?(?:rm|chmod|chown|mkfs(?:\.[a-z0-9]+)?|dd|curl|wget|nc|ncat|socat|sh|bash|zsh|dash|ksh)(?:\s|$|[;&|`, "`", `)])`])

host_namespace := `--(?:net|network|pid|ipc|uts|userns)(?:=|\s+)host\b`

shell_or_host := concat("|", [shell_chain, host_namespace])

violations contains {"field": label, "pattern": "dangerous_cli_flag"} if {
	switch_on("cli_flag_blocking")
	some [label, _, _, folded, false] in fields
	cli_danger(folded)
}

# A value is read once for the flags and the shell chains together when
# the flags make one expression; alternatives joined at the top match
# wherever one of them would.
flags_or_shell := concat("|", [joined_flags, shell_or_host])

cli_danger(t) if regex.match(flags_or_shell, t)

cli_danger(t) if {
	not flags_or_shell
	flag_in(t)
}

cli_danger(t) if {
	not flags_or_shell
	regex.match(shell_or_host, t)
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
	some t in top_level_forms(name, v)
	regex.match(p, t)
}

# The forms of a top-level parameter: as sent, and canonical when the
# evaluator collected it.
top_level_forms(name, v) := forms if {
	some [label, fv, forms, _, false] in fields
	label == concat(".", ["tool_params", name])
	fv == v
} else := [v]

violations contains {"field": label, "pattern": "configured_pattern"} if {
	some [label, _, forms, _, _] in fields
	some t in forms
	global_match(t)
}

joined_global_patterns := joined(global_patterns)

global_match(t) if regex.match(joined_global_patterns, t)

global_match(t) if {
	not joined_global_patterns
	some p in global_patterns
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
