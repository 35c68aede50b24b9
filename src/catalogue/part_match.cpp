// Matching a typed part name against the name-ordered catalogue: each
// typed character narrows the run of entries that agree so far.
#include "catalogue/catalogue.h"

// The list is in name order, so the entries that have ch at k stand
// together: drop the leading entries, then the trailing ones, that differ there.
void narrow_part_run(const PartRun& wider, PartRun& run, int16_t k, char ch) {
    run.first = wider.first;
    run.last = wider.last;
    if (wider.last < 0) return;
    while (run.last >= 0 && part_name_of(run.first[0])[k] != ch) {
        ++run.first;
        --run.last;
    }
    while (run.last >= 0 && part_name_of(run.first[run.last])[k] != ch) --run.last;
}

int16_t match_part_names(char** entries, int16_t count, const char* text, char*** first) {
    PartRun run{entries, int16_t(count - 1)};
    for (int16_t k = 0; text[k] && run.last >= 0; ++k) {
        char ch = text[k] >= 'a' && text[k] <= 'z' ? char(text[k] - 32) : text[k];
        PartRun wider = run;
        narrow_part_run(wider, run, k, ch);
    }
    *first = run.first;
    return int16_t(run.last + 1);
}
