# Shell library (sourced) for the WordPress tests: Debian's WordPress served by php-fpm
# behind nginx with MariaDB, everything under one work directory, run inside a private
# mount and network namespace (loopback only) so the machine's own configuration, data
# and ports are never touched. The caller sources tests/workloads/vexa_sandbox.sh first.
#
#   stack_enter_namespace SCRIPT ARGS...  re-runs SCRIPT inside the namespace (caller side)
#   stack_prepare DIR          private WordPress configuration and content, bound in place
#   stack_start_db / stack_start_fpm [PHP OPTIONS...] / stack_start_nginx
#   stack_stop_fpm / stack_stop_all
#   stack_install_site         installs the site through wp-admin/install.php
#   stack_fpm_crashes          worker crashes in the php-fpm log
#   stack_fpm_workers_mapping FILE   php-fpm workers that have FILE mapped
#
# Requests go to http://localhost/ on the namespace's own loopback.

STACK_PHP_EXTENSIONS=(mysqlnd mysqli ctype curl dom fileinfo gd iconv mbstring simplexml tokenizer xml xmlreader xmlwriter exif)
STACK_ADMIN=admin
STACK_PASSWORD=vexa-test-password-7d1e
STACK_URL=http://localhost
STACK_WP=/usr/share/wordpress
STACK_WP_CONTENT=/var/lib/wordpress/wp-content
STACK_FPM_WORKERS=8

stack_log() { printf '%s\n' "$*" >&2; }

stack_enter_namespace() {
  unshare -m -n --propagation private bash ${STACK_TRACE:+-x} "$@"
}

# Waits up to 60 s for a command to succeed; the service's log helps when it does not.
stack_wait_for() {  # what, log file, command...
  local what=$1 log=$2 i
  shift 2
  for ((i = 0; i < 600; i++)); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  stack_log "$what did not come up:"
  tail -n 30 "$log" >&2
  return 1
}

stack_prepare() {
  STACK_DIR=$1
  ip link set lo up
  # Memory-backed: the database and uploads go fast and vanish with the namespace.
  mkdir -p "$STACK_DIR"
  mount -t tmpfs -o size=2g,mode=0755 tmpfs "$STACK_DIR"
  mkdir -p "$STACK_DIR"/{db,etc-wordpress,run,tmp,nginx-tmp}
  chmod 0755 "$STACK_DIR" "$STACK_DIR/etc-wordpress"
  chown www-data:www-data "$STACK_DIR/nginx-tmp" "$STACK_DIR/run"
  chmod 1777 "$STACK_DIR/tmp"
  # A private copy of the content directory: uploads land there, the real one stays as is.
  cp -a "$STACK_WP_CONTENT" "$STACK_DIR/wp-content"
  chown -R www-data:www-data "$STACK_DIR/wp-content"
  mount --bind "$STACK_DIR/wp-content" "$STACK_WP_CONTENT"
  cat > "$STACK_DIR/etc-wordpress/config-default.php" <<EOF
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wordpress');
define('DB_PASSWORD', 'vexa-db-password');
define('DB_HOST', 'localhost:$STACK_DIR/run/mysqld.sock');
define('WP_CONTENT_DIR', '$STACK_WP_CONTENT');
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('AUTH_KEY', 'vexa-test-auth-key');
define('SECURE_AUTH_KEY', 'vexa-test-secure-auth-key');
define('LOGGED_IN_KEY', 'vexa-test-logged-in-key');
define('NONCE_KEY', 'vexa-test-nonce-key');
define('AUTH_SALT', 'vexa-test-auth-salt');
define('SECURE_AUTH_SALT', 'vexa-test-secure-auth-salt');
define('LOGGED_IN_SALT', 'vexa-test-logged-in-salt');
define('NONCE_SALT', 'vexa-test-nonce-salt');
EOF
  mkdir -p /etc/wordpress
  mount --bind "$STACK_DIR/etc-wordpress" /etc/wordpress
}

stack_start_db() {
  mariadb-install-db --no-defaults --datadir="$STACK_DIR/db" --user=root \
    --auth-root-authentication-method=socket --skip-test-db > "$STACK_DIR/mariadb-install.log" 2>&1 || {
    tail -n 30 "$STACK_DIR/mariadb-install.log" >&2
    return 1
  }
  mariadbd --no-defaults --datadir="$STACK_DIR/db" --socket="$STACK_DIR/run/mysqld.sock" \
    --pid-file="$STACK_DIR/run/mysqld.pid" --skip-networking --user=root \
    --log-error="$STACK_DIR/mariadb.log" --innodb-buffer-pool-size=64M \
    --innodb-flush-method=nosync --innodb-flush-log-at-trx-commit=0 --innodb-use-native-aio=0 \
    > "$STACK_DIR/mariadb.out" 2>&1 &
  STACK_DB_PID=$!
  stack_wait_for MariaDB "$STACK_DIR/mariadb.log" \
    mariadb-admin --no-defaults --socket="$STACK_DIR/run/mysqld.sock" ping || return 1
  mariadb --no-defaults --socket="$STACK_DIR/run/mysqld.sock" -u root <<'EOF'
CREATE DATABASE wordpress;
CREATE USER 'wordpress'@'localhost' IDENTIFIED BY 'vexa-db-password';
GRANT ALL PRIVILEGES ON wordpress.* TO 'wordpress'@'localhost';
EOF
}

# php-fpm with its own php.ini (no scan of the machine's conf.d) and the given options,
# such as -d extension=vexa.so.
stack_start_fpm() {
  {
    for e in "${STACK_PHP_EXTENSIONS[@]}"; do echo "extension=$e"; done
    cat <<EOF
zend_extension=opcache
opcache.enable=1
memory_limit=256M
upload_max_filesize=16M
post_max_size=16M
upload_tmp_dir=$STACK_DIR/tmp
sys_temp_dir=$STACK_DIR/tmp
session.save_path=$STACK_DIR/tmp
log_errors=On
display_errors=Off
error_log=$STACK_DIR/php-errors.log
EOF
  } > "$STACK_DIR/php.ini"
  cat > "$STACK_DIR/php-fpm.conf" <<EOF
[global]
pid = $STACK_DIR/run/php-fpm.pid
error_log = $STACK_DIR/php-fpm.log
log_level = notice
daemonize = no
[www]
user = www-data
group = www-data
listen = $STACK_DIR/run/php-fpm.sock
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
pm = static
pm.max_children = $STACK_FPM_WORKERS
catch_workers_output = yes
EOF
  touch "$STACK_DIR/php-errors.log"
  chown www-data:www-data "$STACK_DIR/php-errors.log"
  PHP_INI_SCAN_DIR= php-fpm8.2 -F -c "$STACK_DIR/php.ini" -y "$STACK_DIR/php-fpm.conf" "$@" \
    >> "$STACK_DIR/php-fpm.out" 2>&1 &
  STACK_FPM_PID=$!
  stack_wait_for php-fpm "$STACK_DIR/php-fpm.log" test -S "$STACK_DIR/run/php-fpm.sock"
}

stack_stop_fpm() {
  if [ -n "${STACK_FPM_PID:-}" ]; then
    kill -QUIT "$STACK_FPM_PID" 2>/dev/null || true
    wait "$STACK_FPM_PID" 2>/dev/null || true
    STACK_FPM_PID=
  fi
  rm -f "$STACK_DIR/run/php-fpm.sock"
}

stack_start_nginx() {
  cat > "$STACK_DIR/fastcgi_params" <<'EOF'
fastcgi_param QUERY_STRING $query_string;
fastcgi_param REQUEST_METHOD $request_method;
fastcgi_param CONTENT_TYPE $content_type;
fastcgi_param CONTENT_LENGTH $content_length;
fastcgi_param SCRIPT_NAME $fastcgi_script_name;
fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
fastcgi_param REQUEST_URI $request_uri;
fastcgi_param DOCUMENT_URI $document_uri;
fastcgi_param DOCUMENT_ROOT $document_root;
fastcgi_param SERVER_PROTOCOL $server_protocol;
fastcgi_param GATEWAY_INTERFACE CGI/1.1;
fastcgi_param SERVER_SOFTWARE nginx;
fastcgi_param REMOTE_ADDR $remote_addr;
fastcgi_param REMOTE_PORT $remote_port;
fastcgi_param SERVER_ADDR $server_addr;
fastcgi_param SERVER_PORT $server_port;
fastcgi_param SERVER_NAME $server_name;
fastcgi_param HTTP_HOST $host;
EOF
  cat > "$STACK_DIR/nginx.conf" <<EOF
user www-data;
worker_processes 2;
daemon off;
pid $STACK_DIR/run/nginx.pid;
error_log $STACK_DIR/nginx-error.log;
events { worker_connections 512; }
http {
  types { text/html html; text/css css; application/javascript js; image/png png; }
  default_type application/octet-stream;
  log_format statuses '\$status \$request_method \$request_uri';
  access_log $STACK_DIR/access.log statuses;
  client_body_temp_path $STACK_DIR/nginx-tmp/body;
  fastcgi_temp_path $STACK_DIR/nginx-tmp/fastcgi;
  proxy_temp_path $STACK_DIR/nginx-tmp/proxy;
  uwsgi_temp_path $STACK_DIR/nginx-tmp/uwsgi;
  scgi_temp_path $STACK_DIR/nginx-tmp/scgi;
  client_max_body_size 16m;
  server {
    listen 127.0.0.1:80;
    server_name localhost;
    root $STACK_WP;
    index index.php;
    location ~ ^/wp-content/.*\\.php\$ {
      root /var/lib/wordpress;
      include $STACK_DIR/fastcgi_params;
      fastcgi_pass unix:$STACK_DIR/run/php-fpm.sock;
    }
    location /wp-content/ { root /var/lib/wordpress; }
    location ~ \\.php\$ {
      include $STACK_DIR/fastcgi_params;
      fastcgi_pass unix:$STACK_DIR/run/php-fpm.sock;
    }
    location / { try_files \$uri \$uri/ /index.php?\$args; }
  }
}
EOF
  nginx -c "$STACK_DIR/nginx.conf" -p "$STACK_DIR" -e "$STACK_DIR/nginx-error.log" \
    >> "$STACK_DIR/nginx.out" 2>&1 &
  STACK_NGINX_PID=$!
  stack_wait_for nginx "$STACK_DIR/nginx-error.log" curl -s -o /dev/null "$STACK_URL/readme.html"
}

stack_stop_all() {
  stack_stop_fpm
  [ -n "${STACK_NGINX_PID:-}" ] && { kill -QUIT "$STACK_NGINX_PID" 2>/dev/null; wait "$STACK_NGINX_PID" 2>/dev/null; }
  [ -n "${STACK_DB_PID:-}" ] && { kill "$STACK_DB_PID" 2>/dev/null; wait "$STACK_DB_PID" 2>/dev/null; }
  STACK_NGINX_PID= STACK_DB_PID=
  return 0
}

stack_install_site() {
  local out="$STACK_DIR/install.html"
  curl -s -o "$out" -w '%{http_code}' "$STACK_URL/wp-admin/install.php?step=2" \
    --data-urlencode "weblog_title=Vexa Test Site" --data-urlencode "user_name=$STACK_ADMIN" \
    --data-urlencode "admin_password=$STACK_PASSWORD" --data-urlencode "admin_password2=$STACK_PASSWORD" \
    --data-urlencode "pw_weak=on" --data-urlencode "admin_email=admin@example.invalid" \
    --data-urlencode "blog_public=0" --data-urlencode "Submit=Install WordPress" --data-urlencode "language=" \
    > "$STACK_DIR/install.status"
  if [ "$(cat "$STACK_DIR/install.status")" != 200 ] || ! grep -q 'Success!' "$out"; then
    stack_log "the site did not install (status $(cat "$STACK_DIR/install.status")):"
    sed -e 's/<[^>]*>//g' "$out" | grep -v '^\s*$' | head -n 30 >&2
    tail -n 20 "$STACK_DIR/php-errors.log" >&2
    return 1
  fi
}

# How many php-fpm workers have the file mapped.
stack_fpm_workers_mapping() {
  local n=0 p
  for p in $(pgrep -P "$STACK_FPM_PID"); do
    grep -qF "$1" "/proc/$p/maps" && n=$((n + 1))
  done
  echo "$n"
}

# Worker crashes: a child that ended on a signal, as the php-fpm master logs it.
stack_fpm_crashes() {
  grep -cE 'exited on signal|SIGSEGV|SIGBUS|SIGABRT|core dumped' "$STACK_DIR/php-fpm.log" || true
}
