# fish completion for quorvane-cli. The options are those
# `quorvane-cli SUBCOMMAND --help` lists; a test holds the two together.

set -l subcommands write read blank info
complete -c quorvane-cli -f -n "not __fish_seen_subcommand_from $subcommands" -a write -d 'Turn plain files into Retron 5 containers'
complete -c quorvane-cli -f -n "not __fish_seen_subcommand_from $subcommands" -a read -d 'Turn Retron 5 containers back into plain files'
complete -c quorvane-cli -f -n "not __fish_seen_subcommand_from $subcommands" -a blank -d 'Write a new container holding a blank save'
complete -c quorvane-cli -f -n "not __fish_seen_subcommand_from $subcommands" -a info -d 'Show what is in Retron 5 containers'
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $subcommands" -l version -d 'Print the version and exit'
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $subcommands" -s v -l verbose -d 'Say what was done with each file'
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $subcommands" -s q -l quiet -d 'Say nothing but the failures'
complete -c quorvane-cli -s h -l help -d 'Print the help and exit'

# Options by subcommand; files are offered for the other words.
complete -c quorvane-cli -n '__fish_seen_subcommand_from write read info' -s r -l recursive -d 'Go through folders'
complete -c quorvane-cli -n '__fish_seen_subcommand_from write read info' -s j -l jobs -x -d 'Files handled at once'
complete -c quorvane-cli -n '__fish_seen_subcommand_from write read' -s o -l output-dir -x -a '(__fish_complete_directories)' -d 'Folder for the outputs'
complete -c quorvane-cli -n '__fish_seen_subcommand_from write read' -l ext -x -d 'Replace the last extension of each name'
complete -c quorvane-cli -n '__fish_seen_subcommand_from write read' -s f -l force -d 'Replace or wrap what is refused otherwise'
complete -c quorvane-cli -n '__fish_seen_subcommand_from write read' -l genesis -x -a 'odd compact doubled' -d 'The style of a Genesis save'
complete -c quorvane-cli -n '__fish_seen_subcommand_from write blank' -l stored -d 'Store the data as it is, not compressed'
complete -c quorvane-cli -n '__fish_seen_subcommand_from write blank' -l system -x -a 'gba genesis' -d 'The console system of the save'
complete -c quorvane-cli -n '__fish_seen_subcommand_from read' -l system -x -a 'gba genesis auto' -d 'Give the save emulators use for this system'
complete -c quorvane-cli -n '__fish_seen_subcommand_from read blank' -l size -x -d 'The plain save\'s size in bytes'
complete -c quorvane-cli -n '__fish_seen_subcommand_from read blank' -l fill -x -a '0x00 0xFF' -d 'The byte that pads or fills'
complete -c quorvane-cli -n '__fish_seen_subcommand_from blank' -l like -r -F -d 'Take the size of this save'
complete -c quorvane-cli -n '__fish_seen_subcommand_from info' -l json -d 'One JSON object per line'
