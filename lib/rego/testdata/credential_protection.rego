# Credential files, secrets in parameters and cloud metadata endpoints.
package guardrails.credential_protection

import rego.v1

default allow := true

default violation := false

violation if count(violations) > 0

allow if not violation

cfg := object.get(input, "config", {})

config_list(key) := [x | some x in cfg[key]; is_string(x)] if is_array(cfg[key])

config_list(key) := [] if not is_array(cfg[key])

text_values contains [path, value] if {
	walk(input.request.tool_params, [path, value])
	is_string(value)
}

path_label(path) := "tool_params" if count(path) == 0

path_label(path) := concat(".", array.concat(["tool_params"], [format_part(p) | some p in path])) if count(path) > 0

format_part(p) := p if is_string(p)

format_part(p) := format_int(p, 10) if is_number(p)

resource_uri := object.get(input.request, "resource_uri", "")

violations contains {"field": "resource_uri", "value": resource_uri, "pattern": "credential_file"} if {
	resource_uri != ""
	some g in config_list("credential_file_patterns")
	glob.match(g, ["/"], resource_uri)
}

violations contains {"field": path_label(path), "value": value, "pattern": "credential_file"} if {
	some [path, value] in text_values
	some g in config_list("credential_file_patterns")
	glob.match(g, ["/"], value)
}

violations contains {"field": path_label(path), "value": value, "pattern": "secret_pattern"} if {
	some [path, value] in text_values
	some p in config_list("secret_patterns")
	regex.match(p, value)
}

metadata_on if {
	v := cfg.cloud_metadata_blocking
	v != false
}

violations contains {"field": "resource_uri", "value": resource_uri, "pattern": "cloud_metadata_endpoint"} if {
	metadata_on
	resource_uri != ""
	some e in config_list("blocked_metadata_endpoints")
	contains(resource_uri, e)
}

violations contains {"field": path_label(path), "value": value, "pattern": "cloud_metadata_endpoint"} if {
	metadata_on
	some [path, value] in text_values
	some e in config_list("blocked_metadata_endpoints")
	contains(value, e)
}
