// How a transfer ends, written once for every kind of transfer: the
// foreground engine, the background transfers and with them the answers to
// requests. One row per ending gives its audit outcome, its log line (and
// whether the host line's reason follows), its cue, the port's close line,
// what the transfer screen shows and the Lines screen's event. Where the
// foreground and the background part on purpose, the row says so; each
// driver keeps its own order of the steps and its own way to play a cue.
#pragma once

#include <cstdint>

enum TransferEnding : int16_t {
    ENDING_FINISHED = 0,      // end of the file, or the first program sent last
    ENDING_NO_PROGRAM_START,  // FIRSTLAST met no 'O' at a line start to stop at
    ENDING_ESC,               // Esc at the prompt; in the background also a quit or restart
    ENDING_STOPPED,           // a background transfer stopped from the Lines screen: with the closing '%'
    ENDING_OPERATOR_STOP,     // Esc, then Enter, while it went out (TRANSFERESC)
    ENDING_KEY_TIMEOUT,       // no key at the prompt
    ENDING_FLOW_TIMEOUT,      // no XON after an XOFF (in the background NCnHOLDTIMEOUT)
    ENDING_START_TIMEOUT,     // no first XON from an NC that was to give one
    ENDING_LINE_NOT_OPENED,   // the host line behind the port could not be opened
    ENDING_LINE_LOST,         // the host line went away during the transfer
    ENDING_FILE_CHANGED,      // the program file was cut or rewritten while it went out
    ENDING_SIGNAL,            // the station ends by a signal: the log line and the record only
    ENDINGS
};

// What a row's texts are filled with, in their order.
enum EndingArgs : int16_t {
    WITH_NOTHING = 0,
    WITH_COMM,           // COM%d
    WITH_PATH,           // the program file
    WITH_PART,
    WITH_PART_AND_NC,    // part, NC name
    WITH_NC_AND_WAITXON, // NC name, NCnWAITXON
    WITH_PART_AND_SIGNAL,
    WITH_FINISH,         // part, NC name, COM, and ", SHA-256 " with the sum's start when given
};

struct EndingText {
    const char* format;  // null: none
    int16_t args;        // an EndingArgs
};

struct EndingFacts {
    const char* part;
    const char* nc_name;
    int16_t comm;
    const char* path;
    int16_t waitxon;
    const char* sum;     // WITH_FINISH: the SHA-256 to show, null or empty for none
    const char* signal;  // WITH_PART_AND_SIGNAL
};

enum EndingCue : int16_t {
    ENDING_CUE_NONE = 0,
    ENDING_CUE_WARNING = 1,
    ENDING_CUE_FINISHED = 2,
};

// Which transfers write a row's log line.
constexpr int16_t LOGGED_BY_FOREGROUND = 1;
constexpr int16_t LOGGED_BY_BACKGROUND = 2;
constexpr int16_t LOGGED_BY_BOTH = 3;

struct EndingRule {
    int16_t outcome;           // an AuditOutcome
    int16_t level;             // of the log line
    EndingText logged;
    int16_t logged_by;         // LOGGED_BY_ bits
    bool reason;               // "Serial line: " and the host line's reason follow, when it has one
    int16_t cue;               // an EndingCue
    const char* closed;        // the port closed, at DEBUG2, with its COM
    const char* close_failed;  // foreground: the port would not close, with its COM
    int16_t close_failed_level;
    EndingText shown;          // foreground: on the transfer screen before "Press any key"
    EndingText event;          // background: the Lines screen's event
    // The log line names the NC and its COM itself; the background adds
    // them to every other.
    bool names_nc = false;
};

const EndingRule& ending_rule(int16_t ending);
// One of a row's texts for these facts; empty when the row has none.
void ending_text(const EndingText& text, const EndingFacts& facts, char* out, int size);
