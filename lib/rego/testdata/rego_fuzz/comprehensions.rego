#query: data.p
package p

import rego.v1

xs := [x | some x in numbers.range(1, 20); x % 3 == 0]
s := {k: v | some k, v in input.arguments; is_string(v)}
deny contains msg if {
	some p in input.user.roles
	startswith(p, "ad")
	msg := sprintf("role %v at %d", [p, count(xs)])
}
f(x) := y if { y := x * 2 }
g := f(21)
every_ok if every n in [1, 2] { n > 0 }
r := regex.replace("a-b-c", "-", "+")
j := json.unmarshal(json.marshal({"a": [1, {"b": null}]}))
