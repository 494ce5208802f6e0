#query: data.x
package x

cert := `-----BEGIN CERTIFICATE-----
MIIBojCCAUigAwIBAgIUO2+GytYg0F/I+3zXPQM/vR6S2rowCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMZnV6ei5leGFtcGxlMB4XDTI2MTIxNTE4MTAxOVoXDTI2MTIx
NjE4MTAxOVowFzEVMBMGA1UEAwwMZnV6ei5leGFtcGxlMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAEw+BV3WGSfm6Of1qnNAsshOQ571WszxHfnjYDtaWFMAptimPU
3yBGf7Bl4ehTA0twSZ/XczE1IDtHMRRLzJQN56NyMHAwHQYDVR0OBBYEFMmFqrOg
siTHwiidrOep0jBAsOxfMB8GA1UdIwQYMBaAFMmFqrOgsiTHwiidrOep0jBAsOxf
MA8GA1UdEwEB/wQFMAMBAf8wHQYDVR0RBBYwFIIMZnV6ei5leGFtcGxlhwQKAAAB
MAoGCCqGSM49BAMCA0gAMEUCIEGyY6va2nPDXhwtBIpJZtfjlH09DfS1tqr50ioO
a6Y8AiEAxK62v4gHQ6y9CMde+7R8xZdLA5Dk0WXJS7bjDtY9jZg=
-----END CERTIFICATE-----
`

key := `-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgPlVftF6XdSwX/czl
+G2USWvt43uStVIum2i50xNTqJ6hRANCAATD4FXdYZJ+bo5/Wqc0CyyE5DnvVazP
Ed+eNgO1pYUwCm2KY9TfIEZ/sGXh6FMDS3BJn9dzMTUgO0cxFEvMlA3n
-----END PRIVATE KEY-----
`

csr := `-----BEGIN CERTIFICATE REQUEST-----
MIHJMHACAQAwDjEMMAoGA1UEAwwDY3NyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcD
QgAEw+BV3WGSfm6Of1qnNAsshOQ571WszxHfnjYDtaWFMAptimPU3yBGf7Bl4ehT
A0twSZ/XczE1IDtHMRRLzJQN56AAMAoGCCqGSM49BAMCA0kAMEYCIQC4uhbNVyoo
DSXPgfHPkU61yVHnCIIFJLYHV/5bdiqpmgIhANZGzf7QW6e/k1wevwHXRMo98I0w
oQLRt25mlQU2w3V8
-----END CERTIFICATE REQUEST-----
`

parsed := crypto.x509.parse_certificates(cert)

chain := crypto.x509.parse_and_verify_certificates_with_options(concat("", [cert, cert]), {"DNSName": "fuzz.example", "KeyUsages": ["KeyUsageAny"]})

pair := crypto.x509.parse_keypair(cert, key)

keys := crypto.parse_private_keys(key)

req := crypto.x509.parse_certificate_request(base64.encode(csr))

signed := providers.aws.sign_req({"method": "POST", "url": "https://svc.example/a%20b?x=1&y", "body": {"a": [1]}}, {"aws_access_key": "A", "aws_secret_access_key": "S", "aws_service": "svc", "aws_region": "r"}, 1)
