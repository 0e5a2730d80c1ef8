// SPDX-License-Identifier: MIT
// Names and the data file header shared by the message purge and the recount.
#include "maint/messages/message_files.h"

#include <cstdio>
#include <cstring>

namespace pellmere::maint {

std::string AreaFileName(std::string_view messagePath, unsigned area, std::string_view extension) {
    std::string name(messagePath);
    char tail[32];
    std::snprintf(tail, sizeof tail, "MSG%u.", area);
    name += tail;
    name += extension;
    return name;
}

std::string AreaFileName(const SetupRecord& setup, unsigned area, std::string_view extension) {
    return AreaFileName(setup.messagePath(), area, extension);
}

MessageDataHeader FormatDataHeader(std::uint32_t recordCount, std::uint32_t unitCount,
                                   std::uint16_t activeCount) {
    // Formatted into a slightly larger buffer, because the closing NUL of each snprintf
    // must not be taken for a byte of the header.
    char text[kDataHeaderSize + 1];
    text[0] = static_cast<char>(0xFF);
    std::snprintf(text + 1, 28, "%10.10lu;%10.10lu;%5.5u", static_cast<unsigned long>(recordCount),
                  static_cast<unsigned long>(unitCount), static_cast<unsigned>(activeCount));
    text[28] = static_cast<char>(0xFF);
    std::snprintf(text + 29, 100, "%-99.99s", " ");
    MessageDataHeader header;
    std::memcpy(header.data(), text, kDataHeaderSize);
    return header;
}

}  // namespace pellmere::maint
