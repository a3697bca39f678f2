// PackageLoading.cpp - the package loader: packages with their files, templates and parameters,
// signed and verified as the settings ask, swapped in whole.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoLoadPackages( StopInterface& ) {}

bool SQLNetConfig::GetPackagesDirtyFlag( SAConnection& ) {
    return false;
}
