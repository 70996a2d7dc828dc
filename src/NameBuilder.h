#pragma once

#include <utf8proc.h>

#include <string>

#include "TypedCharacter.h"

// Builds the name that the record keeps from the characters of a typed word,
// in bounded memory however long the word. The name is UTF-8 text that shows
// only itself: bytes that are not well-formed UTF-8, control characters (so
// that a name cannot clear the screen, recolour it or retitle the window) and
// the bidirectional controls (so that it cannot reorder the line around it)
// are left out. The name ends before the first letter as a player sees it, a
// grapheme cluster, that does not fit whole into the record; a name with
// nothing that shows is no name at all.
class NameBuilder {
public:
    void add(const TypedCharacter& typed);

    // The name, or nothing when nothing of it shows.
    std::string finish();

private:
    void keepCluster();

    std::string name;
    std::string cluster;  // the cluster being read, not yet known to be whole
    utf8proc_int32_t previous = 0;
    utf8proc_int32_t breakState = 0;
    bool visible = false;
    bool clusterVisible = false;
    bool full = false;
};
