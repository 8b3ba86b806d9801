// Command r: runs a config's hcomp or pcomp program over a file or standard input.
#include <cstdio>
#include <cstdlib>

#include "tool/commands.h"
#include "tool/config.h"
#include "tool/streams.h"

void commandRun(CommandLine& cl) {
  libvelt::VeltlMachine hcomp, pcomp;
  char selector = 0;
  libvelt::VeltlMachine& machine = compileAndSelect(cl, hcomp, pcomp, &selector);

  const int inputArg = cl.cursor + 1, outputArg = cl.cursor + 2;
  std::FILE* input = stdin;
  if (inputArg < cl.argc) {
    input = openForReading(cl.argv[inputArg]);
    if (input == nullptr) {
      std::perror(cl.argv[inputArg]);
      std::exit(1);
    }
  }
  OutputFile outputFile;
  Stdout standardOutput;
  machine.output = &standardOutput;
  if (outputArg < cl.argc) {
    if (namesOpenFile(cl.argv[outputArg], input)) {
      std::fprintf(stderr, "%s: Is the input being read\n", cl.argv[outputArg]);
      std::exit(1);
    }
    if (!outputFile.open(cl.argv[outputArg], "wb")) {
      std::perror(cl.argv[outputArg]);
      std::exit(1);
    }
    machine.output = &outputFile;
  }

  for (int c; (c = std::getc(input)) != EOF;) machine.run(static_cast<uint32_t>(c));
  if (std::ferror(input)) {  // the program would be run over part of the input only
    if (inputArg < cl.argc) std::perror(cl.argv[inputArg]);
    libvelt::error("read failed");
  }
  // A post-processing program learns that its input has ended from a -1.
  if (selector == 'p') machine.run(0xFFFFFFFFu);
  machine.flush();

  if (outputArg < cl.argc) outputFile.close();
  if (input != stdin) std::fclose(input);
}
