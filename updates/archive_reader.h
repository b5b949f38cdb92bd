#pragma once
// The owner of a libarchive reader, shared by the Debian package and ZIP
// artefact readers.
#include <archive.h>

#include <memory>

namespace vantrel::updates {

struct ArchiveReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

using ArchiveReader = std::unique_ptr<archive, ArchiveReaderDeleter>;

}  // namespace vantrel::updates
