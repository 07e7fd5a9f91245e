# The Debian package: cpack -G DEB (in the build folder) makes
# pdcnn_<version>_amd64.deb with
#   /usr/bin/pdcnn, /usr/bin/pdcnn-batch          the programs
#   /usr/lib/python3/dist-packages/pdcnn/         the Python package and its extension
#   /usr/bin/pdcnn-monitor, -review, -train, ...  the Python tools (python3 -m pdcnn.<package>.<tool>)
#   /usr/share/man/man1/                          their manual pages (help2man, from each --help)
#   /lib/systemd/system/pdcnn-{monitor,review}.service, a system user pdcnn (postinst)
#   /etc/pdcnn/                                   rules.toml, monitor.env, model/ (the demo model)
#   /usr/share/pdcnn/demo/dataset/                the demo model, for the demo
# Included by CMakeLists.txt when pdcnn-batch and the extension are built.

set(PDCNN_VERSION 1.0.0)
set(PDCNN_PYTHON_DEST lib/python3/dist-packages)  # under /usr: Debian's python3 finds it
set(PDCNN_DEB_DIR ${PROJECT_BINARY_DIR}/deb)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/pdcnn/ DESTINATION ${PDCNN_PYTHON_DEST}/pdcnn COMPONENT deb EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "*.html" PATTERN "*.css"
        PATTERN "*.js" PATTERN "__pycache__" EXCLUDE)
install(TARGETS pdcnn_python_core LIBRARY DESTINATION ${PDCNN_PYTHON_DEST}/pdcnn COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS pdcnn pdcnn-batch RUNTIME DESTINATION bin COMPONENT deb EXCLUDE_FROM_ALL)

# The Python tools (PDCNN_PYTHON_COMMANDS, CMakeLists.txt), each as
# /usr/bin/pdcnn-<tool> running python3 -m pdcnn.<package>.<tool>.
set(PDCNN_PYTHON_TOOLS)
foreach(module IN LISTS PDCNN_PYTHON_COMMANDS)
  string(REGEX REPLACE "^.*[.]" "" tool ${module})
  list(APPEND PDCNN_PYTHON_TOOLS ${tool})
  # /usr/bin/python3, not the first python3 on PATH: the package's modules
  # are installed for Debian's interpreter.
  file(WRITE ${PDCNN_DEB_DIR}/bin/pdcnn-${tool} "#!/bin/sh\nexec /usr/bin/python3 -m pdcnn.${module} \"$@\"\n")
  install(PROGRAMS ${PDCNN_DEB_DIR}/bin/pdcnn-${tool} DESTINATION bin COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()

# The manual pages, made in the staging folder from each installed
# program's --help (the Python tools run from the staged package).
find_program(HELP2MAN help2man)
if(HELP2MAN)
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(what \"part of pdcnn, the discharge classifier\")
    file(MAKE_DIRECTORY \"\${root}/share/man/man1\")
    foreach(name pdcnn-batch ${PDCNN_PYTHON_TOOLS})
      if(NOT name STREQUAL pdcnn-batch)
        set(name pdcnn-\${name})
      endif()
      execute_process(COMMAND \${CMAKE_COMMAND} -E env PYTHONPATH=\${root}/${PDCNN_PYTHON_DEST}
                              ${HELP2MAN} --no-info --version-string=${PDCNN_VERSION} --no-discard-stderr
                              --name=\${what} --output=\${root}/share/man/man1/\${name}.1
                              \${root}/bin/\${name}
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"help2man failed for \${name}\")
      endif()
      execute_process(COMMAND gzip -9nf \${root}/share/man/man1/\${name}.1)
    endforeach()
  " COMPONENT deb EXCLUDE_FROM_ALL)
else()
  message(STATUS "help2man not found: the Debian package is made without manual pages")
endif()

# The station's services and their configuration; the demo model twice: as
# the station's model in /etc/pdcnn/model (replace it with yours: dpkg keeps
# your files there on upgrade) and for the demo.
set(PDCNN_DEMO_DIR ${PDCNN_DEB_DIR}/demo)
add_custom_command(OUTPUT ${PDCNN_DEMO_DIR}/dataset/fc2_bias.txt
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PDCNN_DEMO_DIR}
                   COMMAND ${CMAKE_COMMAND} -E tar xJf ${PROJECT_SOURCE_DIR}/models/pdcnn-demo.tar.xz
                   WORKING_DIRECTORY ${PDCNN_DEMO_DIR}
                   DEPENDS ${PROJECT_SOURCE_DIR}/models/pdcnn-demo.tar.xz)
add_custom_target(pdcnn_deb_demo_model ALL DEPENDS ${PDCNN_DEMO_DIR}/dataset/fc2_bias.txt)
install(DIRECTORY ${PDCNN_DEMO_DIR}/dataset/ DESTINATION /etc/pdcnn/model COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY ${PDCNN_DEMO_DIR}/dataset/ DESTINATION share/pdcnn/demo/dataset COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/tools/systemd/pdcnn-monitor.service
              ${PROJECT_SOURCE_DIR}/tools/systemd/pdcnn-review.service
        DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/tools/debian/rules.toml ${PROJECT_SOURCE_DIR}/tools/debian/monitor.env
        DESTINATION /etc/pdcnn COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/tools/systemd/rules.toml DESTINATION share/doc/pdcnn/examples
        COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pdcnn)
set(CPACK_PACKAGE_VERSION ${PDCNN_VERSION})
set(CPACK_PACKAGE_CONTACT "pdcnn developers <pdcnn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exact, fast classification of partial-discharge recordings")
set(CPACK_PACKAGE_DESCRIPTION "pdcnn classifies long recorded electrical-discharge signals with a small
convolutional network, the same bits on every compiler and processor. The
package holds the console program, pdcnn-batch, the Python package with its
extension, the monitoring station and its review page as systemd services,
and a demo model.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL deb)
set(CPACK_DEB_COMPONENT_INSTALL ON)  # only the component deb; one package of it
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libpng16-16, libssl3, python3 (>= 3.11), python3-numpy, python3-pandas,
     python3-sqlalchemy, python3-watchdog, python3-flask, python3-paho-mqtt, python3-prometheus-client, adduser")
string(REPLACE "\n    " " " CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-psycopg2, python3-waitress, python3-h5py, python3-scipy, mosquitto-clients")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-torch, python3-matplotlib, postgresql, mosquitto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/tools/debian/postinst
    ${PROJECT_SOURCE_DIR}/tools/debian/postrm ${PROJECT_SOURCE_DIR}/tools/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
