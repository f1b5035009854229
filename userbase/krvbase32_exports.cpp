// Exports of the user database library. The tables and the 23 exports are
// added with the database work; the library already builds and loads.
