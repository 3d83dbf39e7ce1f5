#pragma once

// Median time of one generic CAN-FD exchange answered in 66 bytes.
struct ExchangeRace {
    double libraryUs;
    double bareUs;
};

// A bootloader probe to the drive, which must wait in its bootloader on the
// simulator serving the bench device: the library's generic exchange against
// the bare client's write, poll and read, taking turns on the one terminal.
ExchangeRace raceExchanges(unsigned short bootDriveId, int rounds, int exchangesPerTurn);
