# The one way the maintainer scripts touch what is inside the board's directories
# (put into postinst and postrm when the package is built).
#
# The README gives /var/lib/nixbill, its ads/ and /var/log/nixbill to the user that
# the BBS runs nixbill as.  Whoever may write a directory can swap any name in it
# for a symbolic link between two steps of a script (even a name that mktemp has
# just made), and root would then write, create, change or rename where the link
# leads.  So nothing is done there by name as root: the work is done by a shell
# that runs as the directory's owner, who may change every name in it anyway, and
# gains nothing from a shell of its own.

# as_owner_in DIR CODE [ARG...]: runs the shell code CODE as the owner and group of
# the directory DIR, inside it, with the ARGs as its arguments; nothing when DIR is
# no directory, and a message and failure when it cannot be done.  DIR must be one
# whose parent root alone may change, and no link.  The shell enters the directory
# and checks that it is in that very directory and that the directory is its own,
# so that a directory put in its place meanwhile is left alone; from then on every
# name it uses is one inside the directory, which no link on the way can redirect.
as_owner_in() {
    dir=$1
    code=$2
    shift 2
    [ -d "$dir" ] && [ ! -L "$dir" ] || return 0
    owner=$(stat -c %u -- "$dir")
    group=$(stat -c %g -- "$dir")
    # The parent resolved, the directory itself not: a link there is refused.
    path=$(cd -P -- "${dir%/*}/" && pwd -P)
    path=${path%/}/${dir##*/}
    enter='cd -P -- "$1" 2>/dev/null ||
    { echo "nixbill: $1 cannot be entered as its owner; it is left alone" >&2; exit 1; }
[ "$(pwd -P)" = "$1" ] && [ "$(stat -c %u .)" = "$(id -u)" ] ||
    { echo "nixbill: $1 was replaced meanwhile; it is left alone" >&2; exit 1; }
shift
'
    if [ "$(id -u)" = "$owner" ]; then
        sh -c "$enter$code" sh "$path" "$@"
    elif [ "$(id -u)" = 0 ]; then
        setpriv --reuid="$owner" --regid="$group" --clear-groups -- sh -c "$enter$code" sh "$path" "$@"
    else
        echo "nixbill: $dir belongs to another user; it is left alone" >&2
        return 1
    fi
}
