#pragma once
// The owner of a libarchive reader, and its failure as a message, shared by
// the Debian package and ZIP artefact readers.
#include <archive.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel::updates {

struct ArchiveReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

using ArchiveReader = std::unique_ptr<archive, ArchiveReaderDeleter>;

// The reader's last failure after `prefix` (libarchive may have no text for
// it: a null pointer).
inline platform::Failure archive_failure(archive* reader, std::string_view prefix) {
    const char* why = archive_error_string(reader);
    return platform::fail(std::string(prefix) + (why ? why : "unknown archive error"));
}

}  // namespace vantrel::updates
