# bash completion for ruzudozi; its options are those of `ruzudozi -h`
# (tests/app/check_cli_docs.py holds the two to the same list).
_ruzudozi() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local opts="-d -l -t -p -o -n -q -v --type --links -h --help --version"
  case $prev in
    -d) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    -p) COMPREPLY=(); return ;;
    --type) COMPREPLY=($(compgen -W "zip tar gzip bzip2 tgz tbz" -- "$cur")); return ;;
  esac
  case $cur in
    --links=*) COMPREPLY=($(compgen -W "all" -- "${cur#--links=}")); return ;;
    -*) COMPREPLY=($(compgen -W "$opts" -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _ruzudozi ruzudozi
