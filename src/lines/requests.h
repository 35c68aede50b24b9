// Requests from the machines: on an NC with NCnREQUEST set, a program that
// the NC punches under the request number and that holds a request comment
// asks for a part of that NC's list or for a listing of them. It is never
// stored: REQUESTDELAY seconds after its end (the operator switches the
// control to input meanwhile) the station answers on that line with the
// part, or with a short program of comments, as a background transfer.
// A request waits while its line is busy and while the operator at the
// station chooses a part for the same NC; one request per NC waits at most.
#pragma once

#include <cstdint>

enum RequestKind : int16_t {
    REQUEST_NONE = 0,
    REQUEST_PART = 1,     // (PRG=NAME), (SEND NAME)
    REQUEST_LISTING = 2,  // (PRG=DIRLIST), (DIR)
    REQUEST_COMPARE = 3,  // not asked for: the result of a compare goes back to the NC
};

// The request comment of one program line: its kind, the name asked for
// in name (upper-cased, blanks trimmed) for REQUEST_PART.
int16_t parse_request_comment(const char* line, char* name, int size);
// Whether a received O number ("O9999") is the request number.
bool is_request_number(const char* o_number);

// A request has come in on NC index nc: answered after REQUESTDELAY.
void take_request(int16_t nc, int16_t kind, const char* name);
// The result of a compare, as a comment program for the NC (NCnREQUEST).
struct CompareResult;
void take_compare_answer(int16_t nc, const char* o_number, const CompareResult* result);

// One pass over the waiting requests (from the line service's pass).
void request_pass();
// Requests waiting for their answer, on all NCs.
int16_t requests_waiting();

// The operator at the station chooses a part for NC index nc (-1: nobody).
void request_operator_choosing(int16_t nc);
// The catalogue is being (re)loaded: requests are matched only once it is whole.
void requests_catalogue_ready(bool ready);

// A request waiting on NC index nc, as the Lines screen shows it: 1 and
// text filled ("BRACKET: line busy", "listing: 3 s"), 0 none.
int16_t request_waiting(int16_t nc, char* text, int size);

// What became of each request, for tests.
enum RequestEventKind : int16_t {
    REQUEST_TAKEN = 0,
    REQUEST_REPLACED = 1,  // a newer one came while it waited
    REQUEST_ANSWERED = 2,  // the answer has begun to go out (or could not: see answer)
};
enum RequestAnswer : int16_t {
    ANSWER_PART = 0,
    ANSWER_LISTING = 1,
    ANSWER_NOT_FOUND = 2,
    ANSWER_AMBIGUOUS = 3,
    ANSWER_BUSY = 4,
    ANSWER_FILE_MISSING = 5,
    ANSWER_REFUSED = 6,  // the program breaks a rule of NCnCHECK
    ANSWER_COMPARE = 7,
    ANSWER_NONE = 8,     // nothing could be sent (the line cannot be opened, no answer file)
};
struct RequestEvent {
    int16_t event;   // a RequestEventKind
    int16_t nc;
    int32_t serial;  // counts the requests taken since the start, from 1
    int16_t kind;    // a RequestKind
    int16_t answer;  // a RequestAnswer, for REQUEST_ANSWERED
    const char* name;
};
void set_request_hook(void (*hook)(const RequestEvent* event));

void reset_requests();
