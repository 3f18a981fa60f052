#pragma once
// Predicates on the hooked call that both rule matchers share: mail connections,
// dangerous files, the administrator regex and read-only opens.

// Decimal reading of a port text: leading blanks, an optional sign, digits. A text without
// digits reads as 0; values beyond the int range are clamped instead of wrapping, so a
// huge number can never alias a mail port.
long rules_read_port(const char* text);

// 1 when the call sends mail or connects to port 25, 587 or 465.
int rules_mail_predicate(const char* function_name);

// 1 when an argument names a file of the dangerous-file list.
int rules_args_name_dangerous_file();

// 1 when an argument path, resolved against the script's directory, matches the
// administrator regex.
int rules_args_match_admin_regex();

// 1 when the second argument is exactly "r" or "rb" (the call has at least two).
int rules_second_arg_is_read_mode();

// Older-format read-only open: the name begins with "fopen" and the mode is "r" or "rb".
int rules_call_is_readonly_open(const char* function_name);

// Directory of a script path for resolving argument paths: the path cut before its
// last "/", or "/" when nothing is left.
void rules_script_base_dir(const char* script_path, char* out, unsigned long out_size);
