// SPDX-License-Identifier: MIT
// Reading one line of BBSFILES.DAT into its index entry, and ranking the listed files.
#include "maint/filelist/file_list_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos_names.h"

namespace pellmere::maint {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The characters that, in the fourth place of a line, make it a comment line.
bool StartsComment(std::string_view text) {
    if (text.size() <= 3) return true;
    auto c = static_cast<unsigned char>(text[3]);
    if (c <= 0x20) return true;
    return std::strchr("\"*+./:;<=>?[],|", c) != nullptr;
}

bool EndsName(char c) {
    return c == ' ' || c == ';' || c == '\r' || c == '\n' || c == 0x1A;
}
bool IsFieldSeparator(char c) {
    return c == ' ' || c == ';';
}
bool EndsLine(char c) {
    return c == '\r' || c == '\n' || c == 0x1A;
}

// The next blank- or semicolon-separated field at `pos`, which moves past it; empty when
// the line has no more fields.
std::string_view NextField(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && IsFieldSeparator(text[pos])) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !IsFieldSeparator(text[pos]) && !EndsLine(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// The 8.3 name of the last path component: the name cut to 8 characters and the
// extension, from the last full stop on, cut to 4 (the full stop and three).
void StoreShortName(std::string_view nameField, FileIndexEntry& entry) {
    std::string_view directory, component;
    platform::SplitDosName(nameField, directory, component);
    std::size_t dot = component.rfind('.');
    std::string_view base = component.substr(0, dot);
    std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : component.substr(dot);
    if (base.size() > 8) base = base.substr(0, 8);
    if (extension.size() > 4) extension = extension.substr(0, 4);
    // A name without a full stop has an empty extension whose data() is null, and memcpy
    // must never get a null pointer, not even for no bytes: copy through iterators.
    std::uint8_t* name = entry.nameBytes();
    name = std::copy(base.begin(), base.end(), name);
    std::copy(extension.begin(), extension.end(), name);
}

// The usual form of a listed date, read without sscanf: up to nine digits, "/", one or
// two digits, "/", one or two digits, then anything. Every field that does not have this
// form goes to sscanf itself, so both read every date alike.
bool ReadPlainDate(std::string_view field, unsigned& month, unsigned& day, unsigned& year) {
    std::size_t pos = 0;
    auto number = [&](std::size_t most, unsigned& value) {
        std::size_t start = pos;
        value = 0;
        while (pos < field.size() && pos - start < most && IsDigit(field[pos]))
            value = value * 10 + static_cast<unsigned>(field[pos++] - '0');
        return pos > start;
    };
    auto slash = [&]() { return pos < field.size() && field[pos++] == '/'; };
    if (!number(9, month) || !slash() || !number(2, day)) return false;
    // (A day of three digits fails the "/" test and goes to sscanf, which refuses it too.)
    if (!slash() || !number(2, year)) return false;
    return true;
}

// "%u/%2u/%2u": month, then day and year of at most two digits, the year from 1900. The
// date 1/1/80 stands for none.
void ReadListedDate(std::string_view field, FileIndexEntry& entry) {
    if (field.empty()) return;
    char text[kLongestFileListLine + 1];
    std::memcpy(text, field.data(), field.size());
    text[field.size()] = '\0';
    unsigned month = 0, day = 0, year = 0;
    if (!ReadPlainDate(field, month, day, year) &&
        std::sscanf(text, "%u/%2u/%2u", &month, &day, &year) != 3)
        return;
    if (month == 1 && day == 1 && year == 80) return;
    entry.setDate(MakePackedDate(year & 0x7F, month & 0x0F, day & 0x1F));
}

// Up to five leading digits; a number above 65535 ranks as the highest count there is.
std::uint16_t ReadCount(std::string_view field) {
    unsigned value = 0;
    for (std::size_t i = 0; i < field.size() && i < 5 && IsDigit(field[i]); ++i)
        value = value * 10 + static_cast<unsigned>(field[i] - '0');
    return static_cast<std::uint16_t>(value > 0xFFFF ? 0xFFFF : value);
}

}  // namespace

std::string_view FileListContext::AreaPath(unsigned area) {
    if (!areaPathRead_[area]) {
        areaPaths_[area] = setup.fileAreaPath(area);
        areaPathRead_[area] = true;
    }
    return areaPaths_[area];
}

std::int16_t ParseFileListLine(FileListContext& context, std::string_view line,
                               std::uint32_t lineOffset, FileIndexEntry entry,
                               std::uint16_t& count) {
    entry.Clear();
    count = 0;
    // The line is text: a stray NUL ends it as it would end any C string.
    std::string_view text = line.substr(0, line.find('\0'));

    if (text.size() < 2 || !IsDigit(text[0]) || !IsDigit(text[1])) {
        if (!text.empty() && static_cast<unsigned char>(text[0]) == 0x7F) {
            entry.nameBytes()[0] = 0x7F;
            entry.nameBytes()[1] = 0x7F;
            entry.setSize(kNoSize);
            entry.addFlags(kDeletedLine);
            entry.setLineOffset(lineOffset);
            return kDeletedLineEntry;
        }
        return kNoEntry;
    }
    unsigned area = static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
    if (area >= SetupRecord::kAreas) return kNoEntry;
    entry.setArea(static_cast<std::uint8_t>(area));
    entry.setLineOffset(lineOffset);

    if (StartsComment(text)) {
        if (area == context.lastArea) return kNoEntry;
        entry.nameBytes()[0] = '*';
        entry.setSize(kNoSize);
        entry.addFlags(kAreaComment);
        context.lastArea = static_cast<std::uint8_t>(area);
        return static_cast<std::int16_t>(area);
    }

    std::size_t pos = 3;
    while (pos < text.size() && !EndsName(text[pos])) ++pos;
    // Upper-cased on the stack: this runs once per line of the list.
    char nameBuffer[kLongestFileListLine];
    const std::size_t nameLength = std::min(pos - 3, sizeof nameBuffer);
    for (std::size_t i = 0; i < nameLength; ++i) nameBuffer[i] = platform::AsciiUpper(text[3 + i]);
    const std::string_view nameField(nameBuffer, nameLength);
    StoreShortName(nameField, entry);
    context.lastArea = static_cast<std::uint8_t>(area);

    if (area == kUnsearchedArea) {
        entry.setSize(kNoSize);
        return kFileLine;
    }

    // The date and count fields follow the name only on the same line.
    bool moreFields = pos < text.size() && IsFieldSeparator(text[pos]);
    if (moreFields) {
        ReadListedDate(NextField(text, pos), entry);
        count = ReadCount(NextField(text, pos));
    }

    // A path of its own is looked up as it stands; a bare name in the area's directory.
    char lookupBuffer[SetupRecord::kFileAreaPathSize + kEntryNameSize];
    std::string_view lookup;
    if ((nameField.size() >= 2 && nameField[1] == ':') ||
        nameField.find('\\') != std::string_view::npos) {
        entry.addFlags(kPathGiven);
        lookup = nameField;
    } else {
        const std::string_view directory = context.AreaPath(area);
        const std::string_view shortName(entry.name());
        std::memcpy(lookupBuffer, directory.data(), directory.size());
        std::memcpy(lookupBuffer + directory.size(), shortName.data(), shortName.size());
        lookup = std::string_view(lookupBuffer, directory.size() + shortName.size());
    }

    platform::FoundFile found;
    bool exists = false;
    platform::DosStatus status = context.files.FindFirst(lookup, found, exists);
    if (!status.ok() && context.failure.ok()) {
        context.failure = status;
        context.failedName = lookup;
    }
    if (exists) {
        entry.setSize(found.size);
        PackedDate onDisk = DirectoryDateToPacked(found.dosDate);
        if (onDisk > entry.date()) entry.setDate(onDisk);
    } else {
        entry.setSize(kNoSize);
        entry.addFlags(kFileMissing);
    }
    return kFileLine;
}

void RankInsert(RankList& list, std::uint32_t lineOffset, std::uint16_t count, int direction) {
    for (unsigned slot = 0; slot < kRankSlots; ++slot) {
        if (list.lineOffset(slot) != lineOffset) continue;
        std::memmove(list.bytes + kRankSlotSize * slot, list.bytes + kRankSlotSize * (slot + 1),
                     kRankSlotSize * (kRankSlots - 1 - slot));
        std::memset(list.bytes + kRankSlotSize * (kRankSlots - 1), 0xFF, kRankSlotSize);
        break;
    }

    unsigned place = 0;
    for (unsigned slot = kRankSlots; slot-- > 0;) {
        std::uint16_t held = list.count(slot);
        if (held == kEmptyRankCount) continue;
        bool staysInFront = direction == kRankFalling ? held >= count : held <= count;
        if (staysInFront) {
            place = slot + 1;
            break;
        }
    }
    if (place == kRankSlots) return;

    std::memmove(list.bytes + kRankSlotSize * (place + 1), list.bytes + kRankSlotSize * place,
                 kRankSlotSize * (kRankSlots - 1 - place));
    list.Set(place, count, lineOffset);
}

}  // namespace pellmere::maint
