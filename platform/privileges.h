// SPDX-License-Identifier: MIT
// A run started by root works with the rights of the board's owner: the owner of the
// current directory, the board's home. Files it creates then belong to the board's user, and
// nothing in the board's directory can lead it to a file only root may touch.
#pragma once

#include "platform/status.h"

namespace pellmere::platform {

struct OwnerRights {
    bool changed = false;  // the run was root's and now has the owner's rights
    unsigned user = 0;     // the owner of the current directory
    unsigned group = 0;    // the group taken: the owner's own, or the directory's
};

// Started with effective uid 0 in a directory that root does not own, the process takes the
// uid, the gid and the supplementary groups of the directory's owner, for good: the groups
// of the owner's passwd name (its own gid first) when it has one, else only the
// directory's group. Anyone else, and root in root's own directory, keeps the rights it has.
// Must come before any file of the board is opened. A failure means the rights could not
// be changed whole; the program must then stop without opening anything (the process may
// hold some of the new rights and some of the old).
[[nodiscard]] DosStatus TakeRightsOfBoardOwner(OwnerRights& out);

}  // namespace pellmere::platform
