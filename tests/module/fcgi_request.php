<?php
// A minimal FastCGI client for the php-fpm tests: sends one request with the given
// parameters (and the bytes of FILE as its body) to a Unix socket and prints the
// response's body.
// Usage: php fcgi_request.php SOCKET [--body=FILE] NAME=VALUE...
const FCGI_VERSION = 1, FCGI_BEGIN_REQUEST = 1, FCGI_END_REQUEST = 3, FCGI_PARAMS = 4, FCGI_STDIN = 5,
    FCGI_STDOUT = 6, FCGI_RESPONDER = 1;

function record(int $type, string $content): string {
    $length = strlen($content);
    return pack('CCnnCx', FCGI_VERSION, $type, 1, $length, 0) . $content;
}

function name_value(string $name, string $value): string {
    $size = fn(int $n) => $n < 128 ? chr($n) : pack('N', $n | 0x80000000);
    return $size(strlen($name)) . $size(strlen($value)) . $name . $value;
}

$socket = stream_socket_client('unix://' . $argv[1], $errno, $error, 5);
if ($socket === false) {
    fwrite(STDERR, "connect: $error\n");
    exit(1);
}
$params = '';
$body = '';
foreach (array_slice($argv, 2) as $pair) {
    if (str_starts_with($pair, '--body=')) {
        $body = file_get_contents(substr($pair, 7));
        continue;
    }
    [$name, $value] = explode('=', $pair, 2);
    $params .= name_value($name, $value);
}
$request = record(FCGI_BEGIN_REQUEST, pack("nCx5", FCGI_RESPONDER, 0)) . record(FCGI_PARAMS, $params) . record(FCGI_PARAMS, '');
// A record carries at most 65,535 bytes; an empty one ends the body.
foreach (str_split($body, 65535) as $chunk) {
    if ($chunk !== '') $request .= record(FCGI_STDIN, $chunk);
}
fwrite($socket, $request . record(FCGI_STDIN, ''));
$output = '';
while (($header = fread($socket, 8)) !== false && strlen($header) === 8) {
    $h = unpack('Cversion/Ctype/nid/nlength/Cpadding/x', $header);
    $content = $h['length'] > 0 ? stream_get_contents($socket, $h['length']) : '';
    if ($h['padding'] > 0) stream_get_contents($socket, $h['padding']);
    if ($h['type'] === FCGI_STDOUT) $output .= $content;
    if ($h['type'] === FCGI_END_REQUEST) break;
}
$body = strpos($output, "\r\n\r\n");
echo $body === false ? $output : substr($output, $body + 4);
