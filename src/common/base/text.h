// Small text helpers shared by both programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrery {

std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
// Splits at every occurrence of sep (empty fields kept).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace orrery
