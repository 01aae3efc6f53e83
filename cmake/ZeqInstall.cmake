# What `cmake --install` lays out, the same under any prefix as in the Debian
# packages (prefix /usr):
#
#   bin/                              zeq-codegen, zeq-pkg
#   lib/zeq-codegen/sdk/bin/          kvsc, kvs-objdump: the SDK stand-in, an
#                                     SDK root of its own (--sdk), off PATH
#   share/zeq-codegen/                the default runtime source and the schema
#   share/man/man1/                   the man pages, compressed
#   share/bash-completion/completions the bash completions
#   share/doc/PACKAGE/                copyright and changelog.Debian.gz
#
# Each file belongs to one package (install component): the folder's
# CMAKE_INSTALL_DEFAULT_COMPONENT_NAME, zeq-codegen unless the folder says
# otherwise.
set(ZEQ_DATA_DIR ${CMAKE_INSTALL_DATADIR}/zeq-codegen)
set(ZEQ_SDK_DIR lib/zeq-codegen/sdk)
set(ZEQ_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# gzip -n leaves out the file's name and time, so that one page always gives
# the same bytes; gzip is part of every Debian system.
find_program(ZEQ_GZIP gzip REQUIRED)

# zeq_man_page(PAGE...) configures each hand-written manual page PAGE.in of the
# current folder (its version from the project) into <build>/man/NAME, where
# the tests read it, compresses it as NAME.gz and installs that in
# share/man/man1.
function(zeq_man_page)
  foreach(page ${ARGN})
    get_filename_component(name ${page} NAME)
    set(text ${PROJECT_BINARY_DIR}/man/${name})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${page}.in ${text} @ONLY)
    add_custom_command(OUTPUT ${text}.gz
                       COMMAND ${ZEQ_GZIP} -9 -n -k -f ${text}
                       DEPENDS ${text}
                       COMMENT "Compressing the man page ${name}")
    add_custom_target(man_${name} ALL DEPENDS ${text}.gz)
    install(FILES ${text}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endfunction()

# zeq_install_program(TARGET [DESTINATION DIR] [MAN_PAGES PAGE...]
#                     [BASH_COMPLETION FILE]) installs one program (in bin
# unless DESTINATION says otherwise), its man pages (see zeq_man_page) and its
# bash completion, under the program's name.
function(zeq_install_program target)
  cmake_parse_arguments(P "" "DESTINATION;BASH_COMPLETION" "MAN_PAGES" ${ARGN})
  if(NOT P_DESTINATION)
    set(P_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${P_DESTINATION})
  if(P_MAN_PAGES)
    zeq_man_page(${P_MAN_PAGES})
  endif()
  if(P_BASH_COMPLETION)
    install(FILES ${P_BASH_COMPLETION} DESTINATION ${ZEQ_BASH_COMPLETION_DIR} RENAME ${target})
  endif()
endfunction()
