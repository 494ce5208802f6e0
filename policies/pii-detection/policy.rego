# Personal data in the collected content of a call: e-mail addresses, US
# social security and phone numbers, international phone numbers, labelled
# health identifiers and codes, card numbers that pass the Luhn check,
# IBANs, Bitcoin and Ethereum addresses, BIC/SWIFT codes and IPv4
# addresses. Each finding carries the matched text, so the call can be
# redacted exactly there.
package guardrails.pii_detection

import rego.v1

default allow := false

allow if count(violations) == 0

cfg := object.get(input, "config", {})

switch_on(key) if {
	v := object.get(cfg, key, false)
	v != false
}

texts := [s | some s in object.get(input.content, "strings", []); is_string(s)]

# What the detectors scan, as [scanned text, text as sent]: every collected
# text, and the canonical form (decoded, normalised) of those that have
# one. A finding in a canonical form that the text as sent does not hold
# verbatim stands for the whole text, so that redaction still finds it.
scans := array.concat([[scan_text(s), s] | some s in texts], [[scan_text(c[1]), c[0]] |
	some c in object.get(input.content, "canonical", [])
	is_array(c)
	count(c) == 2
	is_string(c[0])
	is_string(c[1])
])

# Long runs of base64 (images, attachments) are left out: a word between
# their "+" and "/" that has the shape of an address or account number is
# chance, not personal data, and no detector's pattern spans such a run.
scan_text(s) := regex.replace(s, `[A-Za-z0-9+/]{200,}={0,2}`, " ") if count(s) >= 200

scan_text(s) := s if count(s) < 200

found(m, orig) := m if contains(orig, m)

else := orig

# Bypass: an entry ending in "*" matches targets beginning with the rest of
# it, any other entry matches its exact text; both sides lower-cased.
bypass_match(entry, target) if {
	is_string(entry)
	e := lower(entry)
	endswith(e, "*")
	startswith(lower(target), trim_suffix(e, "*"))
}

bypass_match(entry, target) if {
	is_string(entry)
	lower(entry) == lower(target)
}

bypass_entries := l if {
	l := object.get(cfg, "bypass_tools", [])
	is_array(l)
} else := []

bypassed if {
	t := object.get(input.request, "tool_name", "")
	t != ""
	some e in bypass_entries
	bypass_match(e, t)
}

bypassed if {
	u := object.get(input.request, "resource_uri", "")
	u != ""
	some e in bypass_entries
	bypass_match(e, u)
}

iban_countries := "AD|AE|AL|AT|AZ|BA|BE|BG|BH|BR|BY|CH|CR|CY|CZ|DE|DK|DO|EE|EG|ES|FI|FO|FR|GB|GE|GI|GL|GR|GT|HR|HU|IE|IL|IQ|IS|IT|JO|KW|KZ|LB|LC|LI|LT|LU|LV|LY|MC|MD|ME|MK|MR|MT|MU|NL|NO|PK|PL|PS|PT|QA|RO|RS|RU|SA|SC|SE|SI|SK|SM|ST|SV|TL|TN|TR|UA|VA|VG|XK|YE"

bech32 := "qpzry9x8gf2tvdw0s3jn54khce6mua7l"

bech32_upper := upper(bech32)

# Detectors that are a pattern alone: name, switch, expression.
detectors := [
	["email_address", "enable_email_detection", `[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}`],
	["us_ssn", "enable_ssn_detection", `\b\d{3}[- .]\d{2}[- .]\d{4}\b`],
	["phone_number_us", "enable_phone_detection", `(?:\+?1[- .])?(?:\(\d{3}\)\s*[- .]?|\b\d{3}[- .])\d{3}[- .]\d{4}\b`],
	["phone_number_e164", "enable_phone_detection", `\+[1-9]\d{6,14}\b`],
	["phi_health_identifier", "enable_phi_detection", `\b(?:[Pp][Hh][Ii]|[Mm][Rr][Nn]|[Mm]edical [Rr]ecord(?: [Nn]umber)?|[Pp]atient [Ii][Dd]|[Hh]ealth [Rr]ecord(?: [Nn]umber)?)\s*[:#-]?\s*[A-Za-z0-9][A-Za-z0-9-]{4,}\b`],
	["phi_diagnosis_code", "enable_phi_detection", `\b(?:[Ii][Cc][Dd]-?10|[Dd]iagnosis(?: [Cc]ode)?)\s*[:#-]?\s*[A-TV-Za-tv-z][0-9][0-9A-Za-z](?:\.[0-9A-Za-z]{1,4})?\b`],
	["phi_procedure_code", "enable_phi_detection", `\b(?:[Cc][Pp][Tt]|[Hh][Cc][Pp][Cc][Ss]|[Pp]rocedure [Cc]ode)\s*[:#-]?\s*(?:[0-9]{5}|[A-Za-z][0-9]{4})\b`],
	["iban", "enable_iban_detection", concat("", [`\b(?:`, iban_countries, `)\d{2}[A-Z0-9]{11,30}\b`])],
	["crypto_btc", "enable_crypto_address_detection", `\b1[1-9A-HJ-NP-Za-km-z]{25,34}\b`],
	["crypto_btc", "enable_crypto_address_detection", `\b3[1-9A-HJ-NP-Za-km-z]{25,34}\b`],
	["crypto_btc", "enable_crypto_address_detection", concat("", [`\b(?:bc1q(?:[`, bech32, `]{58}|[`, bech32, `]{38})|BC1Q(?:[`, bech32_upper, `]{58}|[`, bech32_upper, `]{38}))\b`])],
	["crypto_btc", "enable_crypto_address_detection", concat("", [`\b(?:bc1p[`, bech32, `]{58}|BC1P[`, bech32_upper, `]{58})\b`])],
	["crypto_eth", "enable_crypto_address_detection", `\b0x[a-fA-F0-9]{40}\b`],
]

card_plain := `\b(?:4\d{15}|5[1-5]\d{14}|3[47]\d{13}|6(?:011|5\d{2})\d{12})\b`

card_grouped := `\b(?:\d{4}[ -]\d{4}[ -]\d{4}[ -]\d{4}|3[47]\d{2}[ -]\d{6}[ -]\d{5})\b`

bic_swift := `\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b`

# Every pattern of the detectors below as one expression: a text it finds
# nothing in holds nothing any detector looks for, and is read only once.
all_patterns := concat("|", [concat("", ["(?:", p, ")"]) |
	some p in array.concat([d[2] | some d in detectors], [card_plain, card_grouped, bic_swift, ipv4])
])

# The scans a detector may find something in (all of them, should the
# joined expression not compile).
candidates := [c | some c in scans; candidate(c[0])]

candidate(_) if not regex.is_valid(all_patterns)

candidate(s) if regex.match(all_patterns, s)

violations contains {"field": "content", "value": found(m, orig), "pattern": d[0]} if {
	not bypassed
	some d in detectors
	switch_on(d[1])
	some [s, orig] in candidates
	some m in regex.find_n(d[2], s, -1)
}

violations contains {"field": "content", "value": found(m, orig), "pattern": "credit_card"} if {
	not bypassed
	switch_on("enable_credit_card_detection")
	some [s, orig] in candidates
	some m in regex.find_n(card_plain, s, -1)
	luhn_valid(m)
}

# Card numbers written in groups with blanks or dashes (4-4-4-4, or 4-6-5
# for American Express), checked like the plain form once the separators
# are taken out.
violations contains {"field": "content", "value": found(m, orig), "pattern": "credit_card"} if {
	not bypassed
	switch_on("enable_credit_card_detection")
	some [s, orig] in candidates
	some m in regex.find_n(card_grouped, s, -1)
	digits := regex.replace(m, `[ -]`, "")
	regex.match(`^(?:4\d{15}|5[1-5]\d{14}|3[47]\d{13}|6(?:011|5\d{2})\d{12})$`, digits)
	luhn_valid(digits)
}

# Luhn (ISO/IEC 7812-1): from the right, every second digit after the check
# digit is doubled (less 9 above 9); the sum is a multiple of 10.
luhn_valid(num) if {
	n := count(num)
	total := sum([luhn_term(to_number(substring(num, (n - 1) - k, 1)), k) | some k in numbers.range(0, n - 1)])
	total % 10 == 0
}

luhn_term(d, k) := d if k % 2 == 0

luhn_term(d, k) := d * 2 if {
	k % 2 == 1
	d * 2 <= 9
}

luhn_term(d, k) := (d * 2) - 9 if {
	k % 2 == 1
	d * 2 > 9
}

violations contains {"field": "content", "value": found(m, orig), "pattern": "bic_swift"} if {
	not bypassed
	switch_on("enable_bic_swift_detection")
	some [s, orig] in candidates
	some m in regex.find_n(bic_swift, s, -1)
	iso_countries[substring(m, 4, 2)]
}

ipv4 := `\b(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b`

violations contains {"field": "content", "value": found(m, orig), "pattern": "ipv4_private"} if {
	not bypassed
	switch_on("enable_private_ip_detection")
	some [s, orig] in candidates
	some m in regex.find_n(ipv4, s, -1)
	private_ipv4(m)
}

violations contains {"field": "content", "value": found(m, orig), "pattern": "ipv4_public"} if {
	not bypassed
	switch_on("enable_public_ip_detection")
	some [s, orig] in candidates
	some m in regex.find_n(ipv4, s, -1)
	not private_ipv4(m)
}

octets(ip) := [to_number(o) | some o in split(ip, ".")]

private_ipv4(ip) if octets(ip)[0] == 10

private_ipv4(ip) if octets(ip)[0] == 127

private_ipv4(ip) if {
	o := octets(ip)
	o[0] == 192
	o[1] == 168
}

private_ipv4(ip) if {
	o := octets(ip)
	o[0] == 172
	o[1] >= 16
	o[1] <= 31
}

private_ipv4(ip) if {
	o := octets(ip)
	o[0] == 169
	o[1] == 254
}

private_ipv4(ip) if {
	o := octets(ip)
	o[0] == 100
	o[1] >= 64
	o[1] <= 127
}

# ISO 3166-1 alpha-2, every officially assigned code, and XK.
iso_countries := {c | some c in split(concat(",", [
	"AD,AE,AF,AG,AI,AL,AM,AO,AQ,AR,AS,AT,AU,AW,AX,AZ",
	"BA,BB,BD,BE,BF,BG,BH,BI,BJ,BL,BM,BN,BO,BQ,BR,BS,BT,BV,BW,BY,BZ",
	"CA,CC,CD,CF,CG,CH,CI,CK,CL,CM,CN,CO,CR,CU,CV,CW,CX,CY,CZ",
	"DE,DJ,DK,DM,DO,DZ",
	"EC,EE,EG,EH,ER,ES,ET",
	"FI,FJ,FK,FM,FO,FR",
	"GA,GB,GD,GE,GF,GG,GH,GI,GL,GM,GN,GP,GQ,GR,GS,GT,GU,GW,GY",
	"HK,HM,HN,HR,HT,HU",
	"ID,IE,IL,IM,IN,IO,IQ,IR,IS,IT",
	"JE,JM,JO,JP",
	"KE,KG,KH,KI,KM,KN,KP,KR,KW,KY,KZ",
	"LA,LB,LC,LI,LK,LR,LS,LT,LU,LV,LY",
	"MA,MC,MD,ME,MF,MG,MH,MK,ML,MM,MN,MO,MP,MQ,MR,MS,MT,MU,MV,MW,MX,MY,MZ",
	"NA,NC,NE,NF,NG,NI,NL,NO,NP,NR,NU,NZ",
	"OM",
	"PA,PE,PF,PG,PH,PK,PL,PM,PN,PR,PS,PT,PW,PY",
	"QA",
	"RE,RO,RS,RU,RW",
	"SA,SB,SC,SD,SE,SG,SH,SI,SJ,SK,SL,SM,SN,SO,SR,SS,ST,SV,SX,SY,SZ",
	"TC,TD,TF,TG,TH,TJ,TK,TL,TM,TN,TO,TR,TT,TV,TW,TZ",
	"UA,UG,UM,US,UY,UZ",
	"VA,VC,VE,VG,VI,VN,VU",
	"WF,WS",
	"XK",
	"YE,YT",
	"ZA,ZM,ZW",
]), ",")}
