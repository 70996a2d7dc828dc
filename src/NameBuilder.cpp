#include "NameBuilder.h"

#include "Character.h"

namespace {

// The characters that can rewrite the text around them on a bidirectional
// terminal: the marks, embeddings, overrides and isolates.
bool isBidiControl(utf8proc_int32_t codePoint) {
    return codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
           (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// A letter, number, punctuation or symbol: something that shows on its own.
// A combining mark shows only on such a base; alone it is a dotted circle or
// nothing on most terminals, so it names no one. Marks are still kept with
// the cluster they belong to.
bool showsOnItsOwn(utf8proc_int32_t codePoint) {
    const utf8proc_category_t category = utf8proc_category(codePoint);
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
           (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_SO);
}

}  // namespace

void NameBuilder::add(const TypedCharacter& typed) {
    const utf8proc_int32_t codePoint = typed.codePoint;
    if (full || codePoint < 0 || utf8proc_category(codePoint) == UTF8PROC_CATEGORY_CC ||
        isBidiControl(codePoint)) {
        return;
    }
    if (!cluster.empty() && utf8proc_grapheme_break_stateful(previous, codePoint, &breakState)) {
        keepCluster();
    }
    previous = codePoint;
    // A cluster that cannot fit into the room left never will, however it
    // goes on, so it is not collected further.
    if (cluster.size() + typed.size > Character::maxNameLength - name.size()) {
        full = true;
        return;
    }
    cluster += typed.text();
    clusterVisible = clusterVisible || showsOnItsOwn(codePoint);
}

std::string NameBuilder::finish() {
    keepCluster();
    return visible ? name : std::string();
}

// A cluster only grows while it fits, so it is kept whole unless the name
// filled up in the middle of it, when it is left out.
void NameBuilder::keepCluster() {
    if (!full) {
        name += cluster;
        visible = visible || clusterVisible;
    }
    cluster.clear();
    clusterVisible = false;
}
