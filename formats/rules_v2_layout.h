/*
 * Layout of the `.rules.v2` rule database file.
 *
 * The one description of the file that sigforge writes and the module maps read-only
 * and scans in place. Plain C constants only: the engine's reader (C-style code) and
 * the compiler (C++) both include this header and share nothing else.
 *
 * General rules:
 *  - little-endian throughout; offsets are 64-bit byte counts from the start of the file;
 *  - "none" is written as RULES_V2_OFFSET_NONE (all bits set); readers treat 0 alike
 *    (offset 0 is the header and is never referred to);
 *  - elements follow each other, each at the first multiple of its alignment
 *    (RULES_V2_ALIGN_HS for a Hyperscan database image, RULES_V2_ALIGN_ELEMENT for any
 *    other element); gaps are zero bytes; nothing follows the last element;
 *  - texts are their bytes and one NUL, without a length field;
 *  - a bit set is W = BitIndexSize u64 words; condition bit b is bit (b % 64) of word
 *    (b / 64) (RULES_V2_BIT_WORD / RULES_V2_BIT_MASK).
 */
#ifndef VEXA_FORMATS_RULES_V2_LAYOUT_H
#define VEXA_FORMATS_RULES_V2_LAYOUT_H

/* ---- File identity ---------------------------------------------------------------- */
#define RULES_V2_MAGIC 0x5A005A005A005A00ULL /* bytes 00 5A 00 5A 00 5A 00 5A */
#define RULES_V2_VERSION 0x700ULL            /* 1792 */
#define RULES_V2_DEFAULT_FILE_NAME ".rules.v2"

/* ---- Offsets, terminators, alignments --------------------------------------------- */
#define RULES_V2_OFFSET_NONE 0xFFFFFFFFFFFFFFFFULL        /* -1: no element */
#define RULES_V2_OFFSET_NONE_ALT 0ULL                     /* read as none as well */
#define RULES_V2_LIST_END_ZERO 0ULL                       /* ends function, FP and rule lists */
#define RULES_V2_LIST_END_MINUS_ONE 0xFFFFFFFFFFFFFFFFULL /* ends extra-index and HS lists */
#define RULES_V2_ALIGN_ELEMENT 16u                        /* every element but HS images */
#define RULES_V2_ALIGN_HS 64u                             /* Hyperscan database images */
#define RULES_V2_OFFSET_SIZE 8u                           /* one offset / one list entry */
#define RULES_V2_WORD_SIZE 8u                             /* one bit-set word */

/* ---- Header (`RulesDatabase`), at offset 0 ------------------------------------------ */
#define RULES_V2_HDR_MAGIC 0u              /* u64 */
#define RULES_V2_HDR_VERSION 8u            /* u64 */
#define RULES_V2_HDR_ID 16u                /* i32: rule-set version (`signs`) */
#define RULES_V2_HDR_BIT_INDEX_SIZE 20u    /* i32: W, words per bit set, >= 1 */
#define RULES_V2_HDR_BIT_INDEX_EXTRA 24u   /* i32: E, first extra-index bit, >= 16 */
#define RULES_V2_HDR_RESERVED 28u          /* u32: zero */
#define RULES_V2_HDR_BITMAP_INIT 32u       /* offset: initial bit set (W words) */
#define RULES_V2_HDR_LETTER_OLD_CONV 40u   /* offset: letter table (26 bytes) */
#define RULES_V2_HDR_EXTRA_INDEX_ARRAY 48u /* offset: extra-index list */
#define RULES_V2_HDR_HS 56u                /* offset: Hyperscan database list */
#define RULES_V2_HDR_EXCLUDE_LIST_HS 64u   /* offset: exclude-list image or none */
#define RULES_V2_HDR_BLACK_LIST_HS 72u     /* offset: black-list image or none */
#define RULES_V2_HDR_RINIT 80u             /* offset: `rinit` function record or none */
#define RULES_V2_HDR_FOPEN 88u             /* offset: "fopen" function record or none */
#define RULES_V2_HDR_FUNCTION_OUTPUT 96u   /* offsets of the other functions, then 0 */
#define RULES_V2_HDR_FIXED_SIZE 96u        /* size = 96 + 8 * n + 8 */

/* ---- Function record (`RulesDatabaseFunction`) --------------------------------------- */
#define RULES_V2_FN_NAME 0u       /* offset: name text */
#define RULES_V2_FN_LETTER 8u     /* byte: category letter, 0 for none */
#define RULES_V2_FN_LETTER_PAD 9u /* 7 zero bytes */
#define RULES_V2_FN_LETTER_PAD_SIZE 7u
#define RULES_V2_FN_EXTRA 16u                 /* u64: flag word (RULES_V2_FN_FLAG_*) */
#define RULES_V2_FN_DETECT_RE_HS 24u          /* offset: call-trace image */
#define RULES_V2_FN_ARGS_RE_HS 32u            /* offset: per-argument image */
#define RULES_V2_FN_SCRIPT_NAME_RE_HS 40u     /* offset: script-path image */
#define RULES_V2_FN_FILE_OP_NAME_RE_HS 48u    /* offset: first-argument image */
#define RULES_V2_FN_FILE_OP_CONTENT_RE_HS 56u /* offset: second-argument image */
#define RULES_V2_FN_FP 64u                    /* FP record offsets, then 0; then the rules */
#define RULES_V2_FN_FIXED_SIZE 64u            /* size = 64 + 8 * (f + r) + 16 */

/* Flag word `Extra` of a function record: bit numbers. */
#define RULES_V2_FN_FLAG_WRITE_LOG 0u
#define RULES_V2_FN_FLAG_FALSE_POSITIVE 1u
#define RULES_V2_FN_FLAG_DETECT 2u
#define RULES_V2_FN_FLAG_ARG 3u
#define RULES_V2_FN_FLAG_SCRIPT 4u
#define RULES_V2_FN_FLAG_FILE_OP_NAME 5u
#define RULES_V2_FN_FLAG_FILE_OP_CONTENT 6u
#define RULES_V2_FN_FLAG_EXCLUDE_LIST_ARGS 7u
#define RULES_V2_FN_FLAG_EXCLUDE_LIST_ARGS_NEGATIVE 8u
#define RULES_V2_FN_FLAG_EXCLUDE_LIST_SCRIPT_NEGATIVE 9u
#define RULES_V2_FN_FLAG_BLACK_LIST 10u
#define RULES_V2_FN_FLAG_MAIL 11u
#define RULES_V2_FN_FLAG_FOPEN_READ_NEGATIVE 12u
#define RULES_V2_FN_FLAG_BLOCK 13u
#define RULES_V2_FN_FLAG_BLOCK_EXCLUDE 14u
#define RULES_V2_FN_FLAG_DB_GROUP 15u

/* ---- Rule record (`RulesDatabaseRule`) ------------------------------------------------ */
#define RULES_V2_RULE_ID 0u           /* i32 */
#define RULES_V2_RULE_ACTION 4u       /* i32: RULES_V2_ACTION_* */
#define RULES_V2_RULE_LEVEL 8u        /* i32 */
#define RULES_V2_RULE_RESERVED 12u    /* u32: zero */
#define RULES_V2_RULE_GROUP 16u       /* offset: group record or none */
#define RULES_V2_RULE_DESCRIPTION 24u /* offset: text (never none) */
#define RULES_V2_RULE_BITMAP 32u      /* W words */
#define RULES_V2_RULE_FIXED_SIZE 32u  /* size = 32 + 8 * W */

#define RULES_V2_ACTION_LOG 0
#define RULES_V2_ACTION_BLOCK 1
#define RULES_V2_ACTION_KILL 2
#define RULES_V2_ACTION_NONE 4

/* ---- False-positive record (`RulesDatabaseFalsePositive`) ----------------------------- */
#define RULES_V2_FP_INDEX 0u      /* i32: the record's own FP bit */
#define RULES_V2_FP_RESERVED 4u   /* u32: zero */
#define RULES_V2_FP_BITMAP 8u     /* W words */
#define RULES_V2_FP_FIXED_SIZE 8u /* size = 8 + 8 * W */

/* ---- Rule-group record (`RulesDatabaseRulesGroup`) ------------------------------------ */
#define RULES_V2_GROUP_ID 0u          /* i32 */
#define RULES_V2_GROUP_APP_NAME_ID 4u /* i32 */
#define RULES_V2_GROUP_ENABLED 8u     /* i32: 1 or 0 */
#define RULES_V2_GROUP_NAME 12u       /* bytes + NUL */
#define RULES_V2_GROUP_FIXED_SIZE 12u /* size = 12 + name length + 1 */

/* ---- Extra-index record (`RulesDatabaseExtraIndex`) ----------------------------------- */
#define RULES_V2_EXTRA_TARGET_INDEX 0u /* i32: condition bit set on confirmation */
#define RULES_V2_EXTRA_RESERVED 4u     /* u32: zero */
#define RULES_V2_EXTRA_STUDY 8u        /* offset: study data (byte block) or none */
#define RULES_V2_EXTRA_PATTERN 16u     /* compiled PCRE pattern, PCRE_INFO_SIZE bytes */
#define RULES_V2_EXTRA_FIXED_SIZE 16u  /* size = 16 + pattern length */

/* ---- Record sizes: what the writer reserves and the reader checks against ----------- */
#define RULES_V2_LIST_SIZE(n) (RULES_V2_OFFSET_SIZE * ((n) + 1u)) /* n entries and the end */
#define RULES_V2_BITMAP_SIZE(w) (RULES_V2_WORD_SIZE * (w))
#define RULES_V2_HDR_SIZE(n) (RULES_V2_HDR_FIXED_SIZE + RULES_V2_LIST_SIZE(n))
#define RULES_V2_FN_SIZE(f, r) (RULES_V2_FN_FIXED_SIZE + RULES_V2_LIST_SIZE(f) + RULES_V2_LIST_SIZE(r))
#define RULES_V2_RULE_SIZE(w) (RULES_V2_RULE_FIXED_SIZE + RULES_V2_BITMAP_SIZE(w))
#define RULES_V2_FP_SIZE(w) (RULES_V2_FP_FIXED_SIZE + RULES_V2_BITMAP_SIZE(w))
#define RULES_V2_GROUP_SIZE(name_length) (RULES_V2_GROUP_FIXED_SIZE + (name_length) + 1u)
#define RULES_V2_EXTRA_SIZE(pattern_length) (RULES_V2_EXTRA_FIXED_SIZE + (pattern_length))
#define RULES_V2_TEXT_SIZE(length) ((length) + 1u)

/* ---- Letter table (`LetterOldConv`) ---------------------------------------------------- */
#define RULES_V2_LETTER_TABLE_SIZE 26u /* 'a' to 'z' */
#define RULES_V2_LETTER_NONE 255u

/* ---- Condition bits (`RulesDatabaseConst`) -------------------------------------------- */
#define RULES_V2_BIT_WRITE_LOG 0u
#define RULES_V2_BIT_FALSE_POSITIVE 1u
#define RULES_V2_BIT_DETECT 2u
#define RULES_V2_BIT_ARG 3u
#define RULES_V2_BIT_SCRIPT 4u
#define RULES_V2_BIT_FILE_OP_NAME 5u
#define RULES_V2_BIT_FILE_OP_CONTENT 6u
#define RULES_V2_BIT_EXCLUDE_LIST_ARGS 7u
#define RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE 8u
#define RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE 9u
#define RULES_V2_BIT_BLACK_LIST 10u
#define RULES_V2_BIT_MAIL 11u
#define RULES_V2_BIT_FOPEN_READ_NEGATIVE 12u
#define RULES_V2_BIT_BLOCK 13u
#define RULES_V2_BIT_BLOCK_EXCLUDE 14u
#define RULES_V2_BIT_DB_GROUP 15u
#define RULES_V2_BIT_FIRST_FREE 16u /* first pattern / false-positive bit */
#define RULES_V2_BIT_EXTRA_MIN 16u  /* E is at least this */

/* Bits set in the initial bit set besides every false-positive id's bit. */
#define RULES_V2_INITIAL_BITS                                                                    \
    ((1ULL << RULES_V2_BIT_FALSE_POSITIVE) | (1ULL << RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE) | \
     (1ULL << RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE) | (1ULL << RULES_V2_BIT_FOPEN_READ_NEGATIVE))

/* Bit numbering of every bit set. */
#define RULES_V2_BITS_PER_WORD 64u
#define RULES_V2_BIT_WORD(b) ((b) / 64u)
#define RULES_V2_BIT_MASK(b) (1ULL << ((b) % 64u))
/* W = ceil(E / 64). */
#define RULES_V2_WORDS_FOR_BITS(e) (((e) + 63u) / 64u)

/* Name of the pseudo-function whose rules are checked before execution. */
#define RULES_V2_RINIT_NAME "rinit"
#define RULES_V2_FOPEN_NAME "fopen"

#endif /* VEXA_FORMATS_RULES_V2_LAYOUT_H */
