#pragma once
// Storage helpers of the scanner, shared with the tests.
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"

namespace pellam::wendrel::detail {

// Local uris: absolute paths, directories ending in "/"; S3: "s3://bucket/key".
using Entry = drisket::DirEntry;

// One directory level in storage order; empty for a path that is no directory. On S3 a
// single paginated listing (no existence request first).
std::vector<Entry> list_dir(const std::string& uri, bool dirs, bool files);
// Whether any name below the directory ends in ext (locally names beginning with "." are
// neither matched nor entered).
bool tree_has_ext(const std::string& uri, const std::string& ext);
// drisket's Path.join of uri and parts ("" when a part is an S3 location).
std::string child(const std::string& uri, const std::vector<std::string>& parts);
// "task_maps_0x<hex>.txt" at the start of the name.
bool is_task_map_name(std::string_view name);
// The entry of that name; kind 1 = directory, 0 = file, -1 = either.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view name, int kind);
// config.ini's "trace" section; throws ValueError for a bad boolean or INI text.
ArchitectureConfig read_config(const std::string& file_uri);
// directory when the listed files hold "tasks.txt" and a task-map file, else "".
std::string tasks_dir_of(const std::string& directory, const std::vector<Entry>& files);

}  // namespace pellam::wendrel::detail
