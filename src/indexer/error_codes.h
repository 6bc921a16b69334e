#pragma once
// Failure codes: a stable contract with the user interface, which shows a localised reason
// for each. A code's text never changes; a new kind of failure gets a new code.
#include <exception>
#include <optional>
#include <set>
#include <string>

namespace larkmoor::error_codes {

inline const std::string SOURCE_MISSING = "SOURCE_MISSING";
inline const std::string SOURCE_UNREADABLE = "SOURCE_UNREADABLE";
inline const std::string SOURCE_EMPTY = "SOURCE_EMPTY";
inline const std::string IMAGE_DECODE_FAILED = "IMAGE_DECODE_FAILED";
inline const std::string TRANSCODE_FAILED = "TRANSCODE_FAILED";
inline const std::string EXTRACT_FAILED = "EXTRACT_FAILED";
inline const std::string NO_FRAMES = "NO_FRAMES";
inline const std::string EMBED_FAILED = "EMBED_FAILED";
inline const std::string STORE_FAILED = "STORE_FAILED";
inline const std::string DISK_FULL = "DISK_FULL";
inline const std::string UNKNOWN = "UNKNOWN";
inline const std::string FOLDER_NOT_FOUND = "FOLDER_NOT_FOUND";
inline const std::string FOLDER_UNREADABLE = "FOLDER_UNREADABLE";
inline const std::string JOB_INTERRUPTED = "JOB_INTERRUPTED";
// Its indexing ended the whole program twice (out of memory, a crash); not resumed a third time.
inline const std::string INDEXING_CRASHED = "INDEXING_CRASHED";

inline const std::set<std::string> ALL_CODES = {
    SOURCE_MISSING, SOURCE_UNREADABLE, SOURCE_EMPTY, IMAGE_DECODE_FAILED, TRANSCODE_FAILED,
    EXTRACT_FAILED, NO_FRAMES,         EMBED_FAILED, STORE_FAILED,        DISK_FULL,
    UNKNOWN,        FOLDER_NOT_FOUND,  FOLDER_UNREADABLE, JOB_INTERRUPTED, INDEXING_CRASHED,
};

// Media failures whose cause may go away by itself (a drive comes back, space is freed).
inline const std::set<std::string> RECOVERABLE_CODES = {SOURCE_MISSING, SOURCE_UNREADABLE, DISK_FULL, STORE_FAILED};

// Whether the failure comes from the operating system (OsError, or a system_error of the generic
// or system category), with or without an error number.
bool is_os_error(const std::exception& error);
// Its error number, when it is an OS failure that carries one.
std::optional<int> os_error_number(const std::exception& error);

// Whether the failure says the disk is full: an OS failure with ENOSPC, SQLite's "database or
// disk is full", or a tool's error text "No space left on device".
bool is_disk_full(const std::exception& error);
// The code of a failure of a step whose own code is `otherwise`: DISK_FULL for a full disk, the
// classification of any other OS failure, else `otherwise`.
std::string classify_failure(const std::exception& error, const std::string& otherwise);

// The code for an OS failure, by its error number alone (none → UNKNOWN).
std::string classify_os_error(const std::exception& error);
std::string classify_errno(int error_number);

}  // namespace larkmoor::error_codes
