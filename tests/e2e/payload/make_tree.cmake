# cmake -DSTAGE=<dir> -DENTRY=<file> -P make_tree.cmake
# The tree that the payload tests pack and expect back: the entry library first (a real binary, with
# zero bytes and CR LF pairs in it), nested new directories, non-ASCII names, an empty file, contents
# around the unpacker's 32,768-byte chunk, and odd sizes that put later records at odd offsets.
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(COPY_FILE "${ENTRY}" "${STAGE}/probe.dll")

set(alphabet "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-")
function(random_file relative size seed)
  string(RANDOM LENGTH ${size} ALPHABET "${alphabet}" RANDOM_SEED ${seed} content)
  file(WRITE "${STAGE}/${relative}" "${content}")
endfunction()

file(WRITE "${STAGE}/empty.txt" "")
file(WRITE "${STAGE}/odd/three.txt" "xyz")
random_file("sizes/32767.bin" 32767 1)
random_file("sizes/32768.bin" 32768 2)
random_file("sizes/32769.bin" 32769 3)
random_file("sizes/100000.bin" 100000 4)
file(WRITE "${STAGE}/deep/a/b/c/d/leaf.txt" "leaf")
file(WRITE "${STAGE}/deep/a/b/second.txt" "second")
file(WRITE "${STAGE}/deep/a/first.txt" "first")
file(WRITE "${STAGE}/Ünïcödé/日本語/файл.txt" "unicode")
file(WRITE "${STAGE}/Ünïcödé/emoji 😀.txt" "emoji")
# Alone in its directory: a test puts a file where this directory should go.
file(WRITE "${STAGE}/blocked/inside.txt" "never written")
