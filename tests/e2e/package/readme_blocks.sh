# Sourced by the tests that run the README's text as written; the caller sets $readme.
#
# example NAME: the fenced block after the marker <!-- readme-example: NAME --> in the README.
example() {
  awk -v name="$1" '
    $0 == "<!-- readme-example: " name " -->" { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}
