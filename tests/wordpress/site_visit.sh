# Shell library (sourced after web_stack.sh): what a visitor and the site's author do on
# the installed site. site_visit TAG prints one line per step, "step status outcome",
# where the outcome is what the step must show (yes/no), so that two visits, without and
# with vexa, can be compared line by line. Texts that differ per visit carry TAG.

site_request() {  # name, curl arguments...: prints the status, keeps the body in $STACK_DIR/NAME.html
  local name=$1
  shift
  curl -s -o "$STACK_DIR/$name.html" -D "$STACK_DIR/$name.headers" -w '%{http_code}' \
    -b "$STACK_DIR/cookies" -c "$STACK_DIR/cookies" "$@"
}

has() { grep -q -- "$2" "$STACK_DIR/$1.html" && echo yes || echo no; }
header_has() { grep -qi -- "$2" "$STACK_DIR/$1.headers" && echo yes || echo no; }

# A valid 1x1 PNG picture.
site_picture() {
  base64 -d > "$1" <<'EOF'
iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC
EOF
}

site_visit() {
  local tag=$1 status nonce
  rm -f "$STACK_DIR/cookies"

  status=$(site_request front "$STACK_URL/")
  echo "front-page $status $(has front 'Vexa Test Site')"

  # The post's plain link redirects to its permalink; the visitor follows.
  status=$(site_request post -L "$STACK_URL/?p=1")
  echo "post $status $(has post 'Hello world!')"

  # The login form sets a test cookie first, as a browser would.
  site_request login-form "$STACK_URL/wp-login.php" > /dev/null
  status=$(site_request login "$STACK_URL/wp-login.php" -b "wordpress_test_cookie=WP%20Cookie%20check" \
    --data-urlencode "log=$STACK_ADMIN" --data-urlencode "pwd=$STACK_PASSWORD" \
    --data-urlencode "wp-submit=Log In" --data-urlencode "redirect_to=$STACK_URL/wp-admin/" \
    --data-urlencode "testcookie=1")
  echo "login $status $(header_has login 'Location: .*wp-admin')"

  status=$(site_request dashboard "$STACK_URL/wp-admin/")
  echo "dashboard $status $(has dashboard 'Dashboard')"

  status=$(site_request comment "$STACK_URL/wp-comments-post.php" \
    --data-urlencode "comment_post_ID=1" --data-urlencode "comment=A comment from visit $tag" \
    --data-urlencode "submit=Post Comment" --data-urlencode "comment_parent=0")
  echo "comment $status $(header_has comment 'Location: .*#comment-')"
  site_request post-after-comment -L "$STACK_URL/?p=1" > /dev/null
  echo "comment-shown $(has post-after-comment "A comment from visit $tag")"

  site_request media-form "$STACK_URL/wp-admin/media-new.php?browser-uploader" > /dev/null
  nonce=$(sed -n 's/.*name="_wpnonce" value="\([0-9a-f]*\)".*/\1/p' "$STACK_DIR/media-form.html" | head -n 1)
  site_picture "$STACK_DIR/picture-$tag.png"
  status=$(site_request upload "$STACK_URL/wp-admin/media-new.php" \
    -F "async-upload=@$STACK_DIR/picture-$tag.png;type=image/png" -F "post_id=0" \
    -F "_wpnonce=$nonce" -F "_wp_http_referer=/wp-admin/media-new.php" -F "html-upload=Upload")
  echo "upload $status $(header_has upload 'Location: .*upload.php')"
  if find "$STACK_WP_CONTENT/uploads" -name "picture-$tag*.png" | grep -q .; then
    echo "upload-stored yes"
  else
    echo "upload-stored no"
  fi
}

# What a visit must show, whatever is loaded.
site_visit_expected() {
  cat <<'EOF'
front-page 200 yes
post 200 yes
login 302 yes
dashboard 200 yes
comment 302 yes
comment-shown yes
upload 302 yes
upload-stored yes
EOF
}
