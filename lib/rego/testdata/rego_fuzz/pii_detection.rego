# Personal data in the collected content strings: pattern detectors and
# card numbers checked with the Luhn sum.
package guardrails.pii_detection

import rego.v1

default allow := false

allow if count(violations) == 0

cfg := object.get(input, "config", {})

on(key) if {
	v := object.get(cfg, key, true)
	v != false
}

texts := [s | some s in input.content.strings; is_string(s)]

detectors := [
	{"name": "email_address", "switch": "enable_email_detection", "re": `[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}`},
	{"name": "us_ssn", "switch": "enable_ssn_detection", "re": `\b\d{3}[- .]\d{2}[- .]\d{4}\b`},
	{"name": "phone_number_us", "switch": "enable_phone_detection", "re": `(?:\+?1[- .])?(?:\(\d{3}\)\s*[- .]?|\b\d{3}[- .])\d{3}[- .]\d{4}\b`},
	{"name": "phone_number_e164", "switch": "enable_phone_detection", "re": `\+[1-9]\d{6,14}\b`},
	{"name": "crypto_eth", "switch": "enable_crypto_address_detection", "re": `\b0x[a-fA-F0-9]{40}\b`},
]

violations contains {"field": "content", "value": m, "pattern": d.name} if {
	some d in detectors
	on(d.switch)
	some s in texts
	some m in regex.find_n(d.re, s, -1)
}

violations contains {"field": "content", "value": m, "pattern": "credit_card"} if {
	on("enable_credit_card_detection")
	some s in texts
	some m in regex.find_n(`\b(?:4\d{15}|5[1-5]\d{14}|3[47]\d{13}|6(?:011|5\d{2})\d{12})\b`, s, -1)
	luhn_valid(m)
}

luhn_digit(d, i) := d if i % 2 == 0

luhn_digit(d, i) := x if {
	i % 2 == 1
	x := d * 2
	x <= 9
}

luhn_digit(d, i) := x - 9 if {
	i % 2 == 1
	x := d * 2
	x > 9
}

luhn_valid(num) if {
	digits := [to_number(c) | some c in split(num, "")]
	n := count(digits)
	total := sum([luhn_digit(digits[n - 1 - i], i) | some i in numbers.range(0, n - 1)])
	total % 10 == 0
}
