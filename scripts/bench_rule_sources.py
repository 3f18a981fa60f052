#!/usr/bin/env python3
"""Writes a large rule-source directory for the compiler benchmark.

Modelled on the sample rules: about 30 hooked functions under 16 letters, a dozen
groups, literal and regular-expression conditions, call-trace detections, some
expressions Hyperscan can only approximate (back-references), a few false-positive
rules. The same directory feeds sigforge and rulepack, so it carries both compilers'
list files. Deterministic: the same count always gives the same bytes.

Usage: bench_rule_sources.py RULE_COUNT DIRECTORY
"""
import os
import random
import sys

# letter -> hooked functions (the first functions of system, include and fopen are the
# ones rulepack's verification asks for)
LETTERS = {
    "e": ["eval", "assert", "create_function"],
    "x": ["system", "exec", "shell_exec", "passthru", "proc_open", "popen"],
    "i": ["include", "include_once", "require", "require_once"],
    "f": ["fopen", "fwrite"],
    "w": ["file_put_contents", "move_uploaded_file"],
    "g": ["file_get_contents", "file"],
    "u": ["curl_exec", "curl_init"],
    "b": ["base64_decode", "str_rot13"],
    "z": ["gzinflate", "gzuncompress"],
    "p": ["preg_replace"],
    "m": ["mail"],
    "s": ["fsockopen", "stream_socket_client"],
    "c": ["call_user_func"],
    "o": ["openssl_decrypt"],
    "r": ["strrev"],
    "k": ["symlink"],
}
GROUPS = 12
ARG_WORDS = ["base64_decode", "gzinflate", "str_rot13", "eval", "assert", "system",
             "passthru", "shell_exec", "wget", "curl", "chmod", "fsockopen"]


def function_names():
    return [name for names in LETTERS.values() for name in names]


def call_trace(rng, letters):
    a, b, c = rng.sample(letters, 3)
    return rng.choice([
        f"r:{a}{b}",
        f"r:{a}.{{0,{rng.randint(1, 6)}}}{b}",
        f"r:{a}[{b}{c}]+",
        f"r:({a}|{b}){c}",
        f"s:{a}{b}{c}",
    ])


def rule(rng, rule_id, letters):
    lines = [f"      id: {rule_id}",
             f"      description: Generated rule {rule_id}",
             f"      level: {rng.randint(1, 3)}",
             f"      group_id: {rng.randint(1, GROUPS)}",
             f"      action: {rng.choice(['LOG', 'BLOCK', 'KILL'])}"]
    shape = rng.random()
    if shape < 0.15:
        lines.append(f'      detection: "{call_trace(rng, letters)}"')
    elif shape < 0.25:
        a, b = rng.sample(letters, 2)
        lines.append(f'      detection: "{a}|{b.upper()}"')
    else:
        count = rng.choice([1, 1, 1, 2])
        lines.append(f'      detection: "{"|".join(rng.sample(letters, count))}"')
    word = rng.choice(ARG_WORDS)
    kind = rng.random()
    if kind < 0.45:
        lines.append(f'      check_buf: "r:{word}\\\\s*\\\\(\\\\s*\\\\$_(GET|POST|REQUEST)\\\\[.k{rule_id}"')
    elif kind < 0.70:
        lines.append(f'      check_buf: "s:{word}-{rule_id}-marker"')
    elif kind < 0.80:
        lines.append(f'      file_op_name: "r:/uploads/[a-z0-9_]+{rule_id}\\\\.ph(p[0-9]?|tml)$"')
    elif kind < 0.88:
        lines.append(f'      file_op_content: "r:<\\\\?php\\\\s+{word}\\\\s*\\\\(k{rule_id}"')
    elif kind < 0.94:
        # a back-reference: Hyperscan takes it only as a prefilter, PCRE confirms it
        lines.append(f'      check_buf: "r:([a-z]{{3,}})-{rule_id}-\\\\1"')
    else:
        lines.append(f'      script_ext: "r:/cache{rule_id}/.*\\\\.phtml$"')
    if rng.random() < 0.01:
        lines.append(f"      check_fp_list: {rng.randint(1, 4)}")
    return "  - rule:\n" + "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bench_rule_sources.py RULE_COUNT DIRECTORY")
    count = int(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(count)
    letters = list(LETTERS)
    parts = ['signs: "2026121701"\n', "preffix:\n"]
    for letter, names in LETTERS.items():
        parts += [f"  - {letter}: {name}\n" for name in names]
    parts.append("danger:\n")
    parts += [f"  - {name}\n" for name in LETTERS["e"] + LETTERS["x"]]
    parts.append("writeloggers:\n")
    parts += [f"  - {name}\n" for name in LETTERS["f"] + LETTERS["w"]]
    parts.append("db_funcs:\n  - mysqli_query\n")
    parts.append("groups:\n")
    parts += [f"  - {names[0]}: {letter}\n" for letter, names in LETTERS.items()]
    parts.append("rules_group:\n")
    for group in range(1, GROUPS + 1):
        parts.append(f"  - group:\n      group_id: {group}\n      group_name: Group {group}\n"
                     f"      app_name_id: 0\n      enabled: yes\n")
    parts.append("fp_rules:\n")
    for fp_id, (name, detection, right, wrong) in enumerate([
            ("wp-admin/includes/update.php", "w", "wf", "x"),
            ("wp-includes/cache.php", "fw", "fwx", "wf"),
            ("index.php", "i", "ie", "e"),
            ("admin/upload.php", "u", "ux", "xu")], start=1):
        parts.append(f"  - fp_rule:\n      fp_id: {fp_id}\n      filename: {name}\n"
                     f'      detection: "{detection}"\n      check_right: "{right}"\n'
                     f'      check_wrong: "{wrong}"\n')
    parts.append("rules:\n")
    parts += [rule(rng, 100000 + n, letters) for n in range(count)]
    with open(os.path.join(out, "rules.yaml"), "w") as f:
        f.write("".join(parts))

    lists = {
        "black_urls_list": "evil.example.com\nr:\\.bad-domain\\.test$\nmalware.example.net\n",
        "exclude_files_list": "/var/www/cache.php\n.tmp.php\n",
        "rce_patterns_list": "x|log|^eval\\(\ny|block|base64_decode\n",
        "params_pattern_list": "fopen: black_urls_list\ncurl_exec: black_urls_list\n"
                               "system: rce_patterns_list\n",
        "params_pattern_list.ini": "eval: log_check_list\nsystem: rce_patterns_list\n"
                                   "curl_exec: black_urls_list\n",
    }
    for name, content in lists.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(content)


if __name__ == "__main__":
    main()
