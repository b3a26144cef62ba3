// Input staging, the ELF check and the delivery of result files.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "pellam/service/vorrel/ulvane/internal.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace fs = std::filesystem;

namespace pellam::ulvane {

using vorrel::VorrelError;
using vorrel::VorrelException;

namespace {

drisket::LocalFile stage(const std::string& uri, const std::string& temp_dir, bool copy_local) {
  std::optional<drisket::File> file = drisket::to_file(uri);
  if (file) {
    if (auto* local = std::get_if<drisket::LocalFile>(&*file)) {
      if (!copy_local && !utility::get_elf_info(local->path).second) return *local;
      // A private copy, or a stripped ELF that later steps may rebuild beside it.
      fs::path target = fs::path(temp_dir) / fs::path(local->path).filename();
      fs::copy_file(local->path, target, fs::copy_options::overwrite_existing);
      return drisket::LocalFile{target.string()};
    }
    if (auto* s3 = std::get_if<drisket::S3File>(&*file)) return drisket::download_file_s3(*s3, temp_dir, "", logger());
  }
  throw std::runtime_error("invalid file instance");
}

// Moves a file or directory the way the host's move does: a rename, or a copy and a removal
// across file systems; an existing target is refused.
void move_path(const fs::path& src, const fs::path& dst) {
  if (fs::exists(fs::symlink_status(dst)))
    throw std::runtime_error("Destination path '" + dst.string() + "' already exists");
  // Missing parents are made, as the host's move does when it falls back to a copy.
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  std::error_code ec;
  fs::rename(src, dst, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", src, dst, ec);
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(src);
}

}  // namespace

drisket::LocalFile download_file(const std::string& uri, const std::string& temp_dir, bool copy_local) {
  // A key that ends in "/" names a folder, not an object: its outputs would be named after
  // nothing (".symmap.csv").
  if (std::optional<drisket::File> file = drisket::to_file(uri))
    if (auto* s3 = std::get_if<drisket::S3File>(&*file); s3 && (s3->key.empty() || s3->key.back() == '/'))
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, "S3 key names no object: " + uri);
  try {
    return stage(uri, temp_dir, copy_local);
  } catch (...) {
    vorrel::rethrow_wrapped("downloading file failed: ");
  }
}

void ensure_elf_exists(const std::string& elf, const std::string& name) {
  try {
    support::require_input(elf);
  } catch (const support::InputOpenError& e) {
    // A file that is there but cannot be read says why, rather than passing for no ELF.
    throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                          e.err == ENOENT ? "file not found: " + elf : std::string("cannot read input: ") + e.what());
  }
  // The reader's reason, as the other commands give it: a cut ELF is no "not an ELF".
  try {
    (void)support::ElfReader::open(elf);
  } catch (const support::ElfError& e) {
    // The reader names the file it read; a staged copy is said as the user's file.
    std::string what = e.what();
    if (!name.empty() && name != elf && what.starts_with(elf + ": ")) what = name + what.substr(elf.size());
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid elf file: " + what, std::current_exception());
  }
}

void upload_files(const std::string& src_dir, const std::string& dst, bool move_local,
                  const std::vector<drisket::LocalFile>& skip_files) {
  try {
    std::optional<drisket::File> d = drisket::to_file(dst);
    if (!d) throw std::runtime_error("invalid destination: '" + dst + "'");
    const auto* local = std::get_if<drisket::LocalFile>(&*d);
    const auto* s3 = std::get_if<drisket::S3File>(&*d);
    if (local && !fs::is_directory(local->path)) {
      if (move_local) {
        move_path(src_dir, local->path);
        return;
      }
      fs::create_directories(local->path);
    }
    // Names in sorted order: the listing order would otherwise depend on the file system.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(src_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string filepath =
          support::posixpath::normpath(support::posixpath::abspath(support::posixpath::join(src_dir, {name})));
      bool skip = false;
      for (const auto& s : skip_files) skip = skip || s.path == filepath;
      if (skip) continue;
      if (local && move_local) {
        move_path(filepath, fs::path(local->path) / name);
      } else if (local) {
        if (!fs::is_regular_file(filepath)) throw std::runtime_error("not a regular file: '" + filepath + "'");
        drisket::copy_file(drisket::LocalFile{filepath}, drisket::LocalFile{(fs::path(local->path) / name).string()});
      } else if (s3) {
        drisket::S3File target{s3->bucket, support::posixpath::join(s3->key, {name})};
        if (!fs::is_regular_file(filepath)) throw std::runtime_error("not a regular file: '" + filepath + "'");
        drisket::upload_file_s3(drisket::LocalFile{filepath}, target);
      }
    }
  } catch (...) {
    // Every failure here, the core's own included, is a delivery failure.
    vorrel::rethrow_wrapped("uploading file failed: ");
  }
}

}  // namespace pellam::ulvane
