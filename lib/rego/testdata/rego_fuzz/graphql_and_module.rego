#query: data.f
package f

schema := `type Query { e(id: String!, f: In = {a: 1}): [E!] } type E implements N { id: ID! n: String } interface N { id: ID! } input In { a: Int } union U = E enum R { A B }`

valid := graphql.is_valid(`query Q($x: String!) { e(id: $x) { ...F ... on E { n } } } fragment F on E { id __typename }`, schema)

tree := graphql.parse_and_verify(`{ e(id: "x\u00e9", f: {a: -1.5e3}) { n @skip(if: true) } }`, schema)

mod := rego.parse_module("m.rego", "package m\nimport rego.v1\np contains x if { some x in [1, 2]; not x == 3 }\nf(a) := b if b := a[_] else := 0")

keys := crypto.parse_private_keys("")
