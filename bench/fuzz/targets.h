// Fuzz targets: each takes one input of any bytes and checks what must hold
// for every input. A fault shows as a crash, a sanitizer report, or a broken
// rule reported on standard error followed by abort(), so libFuzzer keeps the
// input and the corpus replay fails on it.
//
// The bodies are shared by the libFuzzer programs (fuzz_main.cpp, built by
// bench/fuzz/run) and the replay of the seed corpora that every test run does
// (corpus_test.cpp). The daemon's request-line target has its own program
// (handle_line_fuzz.cpp) and replay (the daemon's line_corpus_test).
#pragma once

#include <string_view>

namespace tavik::fuzz {

// JSONReader: the reader's entry points (Parse, ParseOrdered, Valid,
// ScanMembers) agree on what they accept and fail with the same text; an
// accepted document encodes to JSON they accept, and re-reading and encoding
// it settles after one round.
void JSONReader(std::string_view input);

// FountainReader: the screenplay reader of the feedback loop on the input as
// a file: both passes succeed or fail together, each scene's counts add up
// (total = dialogue + action, indexes in order), the passes agree on which
// lines are dialogue, and the tools' stand-in finds the same scenes with the
// same counts and dialogue lines.
void FountainReader(std::string_view input);

// Screenplay: the tools' stand-in reads the input as a screenplay, builds a
// package model from it and answers its parser queries: the counts add up,
// every id is unique, and every answer is valid JSON.
void Screenplay(std::string_view input);

}  // namespace tavik::fuzz
