#pragma once

// The walk of the wiki's folder tree that the scan and the health report
// share: every name listed (hidden ones too; no ignore files), each folder's
// entries in byte order of their names, so what comes first never depends
// on the file system; links listed, never followed. The index's own folder
// ".index" is for the caller to skip.

#include "mavo_base/walk/walk.hpp"

namespace mavo_ai_core::wiki::index {

inline mavo_base::walk::WalkOptions tree_walk_options() {
    mavo_base::walk::WalkOptions o;
    o.skip_hidden = false;
    o.ignore_files = false;
    o.git_ignore = false;
    o.parents = false;
    o.sort_by_name = true;
    return o;
}

}  // namespace mavo_ai_core::wiki::index
