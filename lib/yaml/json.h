// Converting between YAML nodes and JSON values.
//
//   auto doc = yaml::Parse("limits: {rpm: 0x3C, burst: 1e1}\nnames: [a, 'true']\n");
//   auto j = yaml::ToJSON(*doc);   // {"limits":{"rpm":60,"burst":1e1},"names":["a","true"]}
//   yaml::Node back = yaml::FromJSON(*j);
//
// ToJSON reads a node as data: aliases are followed and merge keys applied;
// null, booleans, integers (in every YAML form) and floats become their JSON
// kinds, every other scalar a string. Errors: a key that is not a scalar, a
// repeated key, an infinite or NaN float, an integer outside 64 bits,
// aliases expanding too far; they read "yaml: line L, column C: ...".
//
// FromJSON builds a tree (members in order, block style) that emits as YAML
// with the same meaning.
#pragma once

#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/yaml/node.h"

namespace orvik::yaml {

base::Result<json::Value> ToJSON(const Node& node);
Node FromJSON(const json::Value& value);

}  // namespace orvik::yaml
