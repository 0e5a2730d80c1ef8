// SPDX-License-Identifier: MIT
// The three standard descriptors, made safe before any file is opened.
#pragma once

namespace pellmere::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (a program started with
// `2>&-`), so that no data file can be given one of them and receive the console text or a
// door file's banner. False when /dev/null cannot be opened; the program must then stop
// before it opens anything.
[[nodiscard]] bool OpenClosedStandardHandles();

}  // namespace pellmere::platform
