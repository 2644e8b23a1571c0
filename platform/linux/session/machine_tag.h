#pragma once

#include <filesystem>
#include <string>

namespace KELVORAN_Timestamp {

// An identifier of this machine for the agent alone, made from the machine ID in
// `machineIdFile` (/etc/machine-id: 32 hexadecimal digits and a line feed). machine-id(5) asks
// that the ID itself never be shown outside the machine, and the agent's home may be a network
// share: this is the HMAC-SHA256 keyed with the ID's 16 bytes of an application ID of the
// agent's own, as systemd's sd_id128_get_machine_app_specific() makes one, its first 16 bytes in
// lower-case hexadecimal. Empty when the file cannot be read or holds no ID (all zeros included).
// Any thread.
std::string machineTag(const std::filesystem::path& machineIdFile);

}  // namespace KELVORAN_Timestamp
