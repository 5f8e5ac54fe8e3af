#!/usr/bin/env bash
# scripts/check-format checks the C++ files a change touches and no other: in a scratch repository
# whose main holds a badly formatted file, a branch that leaves it alone passes, and one that touches
# a file badly (committed, only edited, or new and not yet added) fails naming that file. The base is
# found on a branch, on main itself, and in a fresh clone, where main is only origin/main.
set -euo pipefail
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Neither the machine's git configuration nor a chosen formatter decides a result.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_CEILING_DIRECTORIES=$scratch
unset CLANG_FORMAT
fail() { echo "FAIL: $*" >&2; exit 1; }

repo=$scratch/repo
mkdir -p "$repo/scripts" "$repo/src/base" "$repo/docs"
cp "$source_tree/scripts/check-format" "$repo/scripts/"
cp "$source_tree/.clang-format" "$repo/"
good='int twice(int value) { return value * 2; }\n'
bad='int  twice( int value ){return value*2;}\n'
printf "$good" > "$repo/src/base/good.cpp"
printf "$bad" > "$repo/src/base/old_bad.cpp"
git_in() { command git -C "$1" -c user.name=test -c user.email=test@example.org "${@:2}"; }
git() { git_in "$repo" "$@"; }
git init -q -b main
git add -A && git commit -q -m "main with one file formatted badly"

# expect STATUS WHAT [BASE]: runs the check, requires its exit status; its output is in $out.
expect() {
  local status=0
  out=$("$repo/scripts/check-format" ${3:+"$3"} 2>&1) || status=$?
  [ "$status" = "$1" ] || fail "$2: exit $status, wanted $1: $out"
}

# On main, the change is the last commit: here every file, so the bad one fails.
expect 1 "main's only commit"
[[ $out == *old_bad.cpp* ]] || fail "the bad file is not named: $out"

git checkout -q -b topic
printf "$good" > "$repo/src/base/new_good.cpp"
printf "$bad" > "$repo/docs/example.cpp"
git add -A && git commit -q -m "a formatted file and one outside the checked folders"
expect 0 "a branch that leaves the bad file alone"

cases=(
  # what it does to the branch|file that must be named
  "commit|src/base/committed_bad.cpp"
  "edit|src/base/good.cpp"
  "untracked|src/base/nested/untracked_bad.h"
)
for case in "${cases[@]}"; do
  IFS='|' read -r how file <<< "$case"
  mkdir -p "$(dirname "$repo/$file")"
  printf "$bad" > "$repo/$file"
  case $how in
    commit) git add -A && git commit -q -m "a bad file" ;;
    edit | untracked) ;;
  esac
  expect 1 "$how"
  [[ $out == *"$file"* ]] || fail "$how: $file is not named: $out"
  [[ $out != *old_bad.cpp* ]] || fail "$how: the untouched file is checked: $out"
  if [ "$how" = commit ]; then expect 0 "BASE given as the commit that brought the file" HEAD; fi
  case $how in
    commit) git reset -q --hard HEAD~1 ;;
    edit) git checkout -q -- "$file" ;;
    untracked) rm -r "$repo/src/base/nested" ;;
  esac
  expect 0 "after undoing $how"
done

# A deleted file is not checked.
git rm -q src/base/old_bad.cpp && git commit -q -m "remove the bad file"
expect 0 "a change that deletes the bad file"
git reset -q --hard HEAD~1
expect 2 "a BASE that is no commit" no-such-ref

# A fresh clone has main only as origin/main; the branch's whole change is checked, not only its
# last commit.
clone=$scratch/clone
command git clone -q --branch topic "$repo" "$clone"
printf "$bad" > "$clone/src/base/in_clone.cpp"
git_in "$clone" add -A
git_in "$clone" commit -q -m "a bad file"
printf "$good" > "$clone/src/base/later.cpp"
git_in "$clone" add -A
git_in "$clone" commit -q -m "a later commit"
status=0
out=$("$clone/scripts/check-format" 2>&1) || status=$?
[ "$status" = 1 ] && [[ $out == *in_clone.cpp* ]] && [[ $out != *old_bad.cpp* ]] ||
  fail "fresh clone: exit $status: $out"

# Outside a git work tree there is nothing to compare: skipped.
rm -rf "$repo/.git"
expect 77 "a tree without its history"

echo "check-format: all cases behave"
