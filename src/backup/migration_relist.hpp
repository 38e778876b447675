#pragma once

// A migration that is resumed moves its directory as it is when it resumes.
// While its task stood interrupted, failed or partly failed (for days, with
// an unplugged disk or a full one) the studio went on working in the old
// place: uploads are refused there only while a run is under way. Whatever
// came in meanwhile goes with the rest, and a photo deleted meanwhile no
// longer holds the task up.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk {

// Lists the task's source again, by the rules of the first listing (what the
// walk passes over stays so), and brings the task's list in line with it:
// - a file the list does not name yet joins it, waiting;
// - a listed file found again that had moved waits again, so that its newer
//   bytes replace the copy in the new place; one still to move takes its
//   size and time of now;
// - a listed file still to move whose source is gone from a folder that is
//   still there and that no photo of the index names (a photo a client
//   deleted, a file removed by hand) leaves the list, also when a copy of it
//   made by an attempt that ended before it could say so stands at its
//   target: that copy stays where it is (deleting a photo takes its copies
//   with it, by migration_copies_of below). An item whose digest the
//   move recorded stays while something stands at its target: its move
//   tells whether it had moved. Nothing leaves the list of a backup
//   directory, which no client deletes from, nor while the index cannot be
//   read; a source gone while the index names it still fails its move.
// The directory takes no uploads while it is listed: an upload that finishes
// meanwhile is either listed or refused. A source folder that does not exist
// is left as it is (its files fail their moves as missing sources do).
// Gives the walk's message when the source could not be listed whole, since
// what it could not see would otherwise stay behind unnoticed; or the task
// file's failure.
Result<std::optional<std::string>> relist_migration_source(const PhotoServerState& state,
                                                           const std::string& task_id);

// Where a migration of a photo directory that has not ended in success (one
// that runs, stands interrupted, or ended with failed files) puts, or may
// already have put, its copy of the file at `path` in its old place: the
// paths that a photo's deletion takes its copies from, so that a resumption
// never brings back a deleted photo as a loose file. None while the task
// file cannot be read.
std::vector<std::string> migration_copies_of(const PhotoServerState& state,
                                             const std::string& path);

}  // namespace ruk
