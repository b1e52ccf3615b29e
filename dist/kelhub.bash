# bash completion for kelhub: its commands, their options, the drive letters
# of the prefix ($KELHUB_PREFIX, else ~/.kelhub) and files.

_kelhub_drives() {
  local dev=${KELHUB_PREFIX:-$HOME/.kelhub}/dosdevices link letter
  for link in "$dev"/?:; do
    [[ -e $link || -L $link ]] || continue
    letter=${link##*/}
    printf '%s\n' "${letter^^}"
  done
}

_kelhub() {
  local cur=${COMP_WORDS[COMP_CWORD]} cmd=${COMP_WORDS[1]-}
  local IFS=$'\n'
  local commands=$'init\ndrive\nopen\nwait\ndone\nundo\nstatus\nclean\nstart\nstop\ndesktop\nhelp'
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands"$'\n--help\n--version' -- "$cur"))
    return
  fi
  # The words after the command that are no options, before the cursor (a
  # lone ":" is the end of a drive letter that readline split off).
  local i words=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -* || ${COMP_WORDS[i]} == : ]] || ((words++))
  done
  case $cmd in
    init) COMPREPLY=($(compgen -W '--wine' -- "$cur")) ;;
    drive)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W $'--force\n--remove' -- "$cur"))
      elif ((words == 0)); then
        COMPREPLY=($(compgen -W "$(_kelhub_drives)" -- "${cur^^}"))
      elif ((words == 1)); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
      fi
      ;;
    open)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W $'--wait\n--force\n--notify' -- "$cur"))
      elif ((words < 2)); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    wait | done)
      if ((words == 0)); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    undo)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--force' -- "$cur"))
      elif ((words == 0)); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    clean) COMPREPLY=($(compgen -W '--versions' -- "$cur")) ;;
    stop) COMPREPLY=($(compgen -W '--now' -- "$cur")) ;;
    status) COMPREPLY=($(compgen -W '--json' -- "$cur")) ;;
    help) ((words == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    desktop)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W $'--name\n--mime\n--remove' -- "$cur"))
      elif [[ ${COMP_WORDS[COMP_CWORD - 1]} != --name && ${COMP_WORDS[COMP_CWORD - 1]} != --mime ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
  esac
}
complete -F _kelhub kelhub
