/*
 * Wraps libyaml's scanner so that callers pull one token at a time and receive a kind plus, for
 * scalars, the text. Open prepares parser and file, next frees the previous token before scanning
 * another, and close releases what is left. Whether a scalar is a key or a value depends on the
 * last KEY or VALUE token, a state kept in the reader between calls.
 */
#include "rulepack/yaml_token_reader.h"

#include "rulepack/rulepack_fail.h"

bool yaml_reader_open(YamlTokenReader* reader, const char* path, const char* init_failure,
                      const char* open_failure, RulepackError* err) {
    *reader = YamlTokenReader{};
    reader->path = path;
    reader->err = err;
    if (!yaml_parser_initialize(&reader->parser)) return rulepack_error(err, "%s", init_failure);
    reader->file = fopen(path, "rb");
    if (!reader->file) {
        yaml_parser_delete(&reader->parser);
        return rulepack_error(err, "%s", open_failure);
    }
    yaml_parser_set_input_file(&reader->parser, reader->file);
    return true;
}

static void release_token(YamlTokenReader* reader) {
    if (reader->token_held) {
        yaml_token_delete(&reader->token);
        reader->token_held = false;
    }
}

YamlTokenKind yaml_reader_next(YamlTokenReader* reader, const char** text) {
    *text = nullptr;
    // Frees the token that owns the previously returned text, so a caller must copy a scalar it
    // wants to keep.
    release_token(reader);
    if (!yaml_parser_scan(&reader->parser, &reader->token)) {
        // libyaml counts lines and columns from zero, hence the + 1 on both.
        rulepack_error(reader->err, "YAML error in %s: %s at line %zu, column %zu", reader->path,
                       reader->parser.problem ? reader->parser.problem : "unknown problem",
                       reader->parser.problem_mark.line + 1, reader->parser.problem_mark.column + 1);
        reader->failed = true;
        return kYamlStreamEnd;
    }
    // Set only after a successful scan, so a failed one leaves nothing to delete.
    reader->token_held = true;
    switch (reader->token.type) {
        case YAML_KEY_TOKEN:
            reader->scalar_is_key = true;
            return kYamlOtherToken;
        case YAML_VALUE_TOKEN:
            reader->scalar_is_key = false;
            return kYamlOtherToken;
        case YAML_SCALAR_TOKEN:
            *text = reinterpret_cast<const char*>(reader->token.data.scalar.value);
            return reader->scalar_is_key ? kYamlKeyScalar : kYamlValueScalar;
        case YAML_BLOCK_SEQUENCE_START_TOKEN:
            return kYamlBlockSequenceStart;
        case YAML_BLOCK_ENTRY_TOKEN:
            return kYamlBlockEntry;
        case YAML_BLOCK_END_TOKEN:
            return kYamlBlockEnd;
        case YAML_STREAM_END_TOKEN:
            return kYamlStreamEnd;
        default:
            return kYamlOtherToken;
    }
}

void yaml_reader_close(YamlTokenReader* reader) {
    release_token(reader);
    yaml_parser_delete(&reader->parser);
    // Deleting the parser does not close its input file.
    if (reader->file) fclose(reader->file);
    reader->file = nullptr;
}
