#pragma once
// Token-level reading of rules.yaml with libyaml's scanner (not its document parser): the
// section readers look at keys, values and block structure one token at a time.
#include <yaml.h>

#include <cstdio>

#include "rulepack/rulepack_fail.h"

enum YamlTokenKind {
    kYamlKeyScalar,    // a scalar after a KEY token
    kYamlValueScalar,  // a scalar after a VALUE token
    kYamlBlockSequenceStart,
    kYamlBlockEntry,
    kYamlBlockEnd,
    kYamlStreamEnd,
    kYamlOtherToken,  // flow tokens, anchors, aliases, tags, directives, mapping starts
};

struct YamlTokenReader {
    yaml_parser_t parser;
    yaml_token_t token;
    FILE* file;
    const char* path;
    bool token_held;
    bool scalar_is_key;  // set by KEY, cleared by VALUE: the kind of the next scalar
    RulepackError* err;  // where a scanner error goes
    bool failed;         // a scanner error ended the pass
};

// Opens the file for a section pass. The two texts are the reader's own numbered lines
// ("[0009] Failed to initialize parser!", "[0010] Failed to open file!"); either failure
// fills err and returns false (nothing to close then).
bool yaml_reader_open(YamlTokenReader* reader, const char* path, const char* init_failure,
                      const char* open_failure, RulepackError* err);

// The next token of interest; for scalars *text receives the scalar (valid until the next
// call). A scanner error fills the reader's err with a line naming the file and position,
// sets failed and reads as the end of the stream.
YamlTokenKind yaml_reader_next(YamlTokenReader* reader, const char** text);

void yaml_reader_close(YamlTokenReader* reader);
