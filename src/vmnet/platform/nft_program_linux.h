#pragma once

#include <string>

namespace tavik::vmnet::platform {

// Runs the nft program on a script given on its standard input ("nft -f -"): the script is one
// transaction, applied whole or not at all. Empty on success, else nft's error text (or why it
// could not be run). With `output`, what nft wrote on its standard output goes there.
std::string runNftScript(const std::string& nft, const std::string& script,
                         std::string* output = nullptr);

}  // namespace tavik::vmnet::platform
