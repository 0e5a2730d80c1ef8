// SPDX-License-Identifier: MIT
// The board's texts are bytes of the PC's code page 437; reports for people and programs
// show them as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pellmere::maint {

// Every byte as its code page 437 character in UTF-8: 0x00-0x7F as ASCII (control
// characters as themselves), 0x80-0xFF as the accented letters, box drawing and symbols.
std::string Cp437ToUtf8(std::string_view bytes);

}  // namespace pellmere::maint
