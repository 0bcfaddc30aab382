#pragma once
// The database the unit ships, read once for the benchmarks of this folder.

#include <memory>

#include "N2kXmlParser.h"
#include "corvane_test_paths.h"

namespace benchdb {

inline N2kXmlParser* database()
{
    static std::unique_ptr<N2kXmlParser> p = [] {
        auto db = std::make_unique<N2kXmlParser>(QStringLiteral(CORVANE_SOURCE_DIR "/resources/N2KdatabaseSorted.xml"));
        db->parse();
        return db;
    }();
    return p.get();
}

} // namespace benchdb
