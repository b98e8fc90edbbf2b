// The unlock server's signing: the signed authorisation that switches a
// machine into developer mode, issued for the test CA of
// tests/fixtures/devmode (the helper trusts that CA in tests and the local
// stack when its ca.crt is installed as the machine's trusted certificate).
#pragma once

#include <string>
#include <string_view>

namespace devcloud {

// The authorisation for machine_id: signed over the identifier written twice
// in a row by the fixtures' SHA-256 signer. Empty when the fixtures cannot
// be read.
std::string UnlockAuthorisation(const std::string& machine_id);

// The content of a file of tests/fixtures/devmode ("ca.crt", "signer.key",
// ...); empty when it cannot be read.
std::string DevModeFixture(std::string_view name);

}  // namespace devcloud
