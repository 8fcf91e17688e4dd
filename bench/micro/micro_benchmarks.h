// Registration of the micro benchmark groups, called by main before the run so that each
// group can register one benchmark per row of its table of cases.
#pragma once

void registerHeadParserBenchmarks();
void registerResponseWriterBenchmarks();
